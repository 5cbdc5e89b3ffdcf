// Sign-in throttling by address and by (user, address), with a much looser ceiling per user.
//
// A try is counted when it arrives, before its password is checked, and given back only when it
// succeeds (or was never checked): requests sent at once are limited exactly as requests sent one
// after another. Each key has a few free tries; after them every further try must wait a delay
// that doubles (1 s, 2 s, 4 s ... up to a cap) and is answered 429 until then. Failures are
// forgotten at one a minute.
//
// The per-user ceiling only slows addresses that have themselves failed (or are trying) for that
// user: the user's right password from an address that has not failed is never held back by
// guesses made elsewhere. Guessing one user's password is thus bounded by the user's ceiling plus
// one try per fresh address, and each address by its own budget across every user.
//
// Addresses are whatever key the caller counts a client under (web/client_address keys IPv6 by
// its /64). Each table is bounded; when one is full, forgotten keys go first, then the ones that
// failed least.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rule {
    double free;                 // tries before any delay
    Clock::duration firstDelay;  // the delay after them, doubled with each further try
    Clock::duration maxDelay;
  };
  struct Rules {
    Rule pair{5, std::chrono::seconds(1), std::chrono::minutes(5)};       // (user, address)
    Rule address{20, std::chrono::seconds(1), std::chrono::seconds(60)};  // every user
    Rule user{100, std::chrono::seconds(1), std::chrono::seconds(60)};    // see above
    Clock::duration forget = std::chrono::minutes(1);  // one failure forgotten per this
    std::size_t maxKeys = 65'536;                      // per table
  };

  LoginThrottle() : LoginThrottle(Rules{}) {}
  explicit LoginThrottle(Rules rules) : rules_(rules) {}

  // Counts a try of user from address, or says how long it must wait (nothing counted then).
  std::optional<Clock::duration> Reserve(std::string_view user, std::string_view address,
                                         Clock::time_point now);
  // How many tries the pair and the address have counted (failures not yet forgotten and tries
  // under way): a measure of suspicion, for putting a clean address's check first. Below zero
  // for a pair with nothing counted whose right password came within kRemembered: it goes first.
  double Counted(std::string_view user, std::string_view address, Clock::time_point now) const;

  static constexpr Clock::duration kRemembered = std::chrono::hours(24 * 30);

  // The counted try ended: wrong password (it stays a failure), right one (given back, and the
  // pair's failures forgotten), or never checked (given back).
  void Failed(std::string_view user, std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view user, std::string_view address, Clock::time_point now);
  void Abandoned(std::string_view user, std::string_view address, Clock::time_point now);

  std::size_t Keys() const noexcept {
    return pairs_.keys.size() + addresses_.keys.size() + users_.keys.size() + signedIn_.size();
  }

 private:
  struct Entry {
    double failures = 0;  // at `at`, forgotten at one per `forget` since
    Clock::time_point at;
    unsigned inFlight = 0;        // counted tries not yet decided
    Clock::time_point notBefore;  // no further try before this once over the free tries
  };
  struct Table {
    std::unordered_map<std::string, Entry> keys;
    Clock::time_point swept;  // when forgotten keys were last cleared out to make room
  };

  double count(const Entry& e, Clock::time_point now) const;
  std::optional<Clock::duration> wait(const Table& t, const std::string& key, const Rule& rule,
                                      Clock::time_point now) const;
  void take(Table& t, const std::string& key, const Rule& rule, Clock::time_point now);
  void giveBack(Table& t, const std::string& key, const Rule& rule, Clock::time_point now,
                bool failed);
  void makeRoom(Table& t, Clock::time_point now);

  Rules rules_;
  std::unordered_map<std::string, Clock::time_point> signedIn_;  // pair -> last right password
  Table pairs_;
  Table addresses_;
  Table users_;
};

}  // namespace auth
