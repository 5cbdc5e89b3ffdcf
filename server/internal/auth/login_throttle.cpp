#include "auth/login_throttle.hpp"

#include <algorithm>
#include <cmath>

namespace auth {
namespace {

// The pair's key: the user's name with its length first, so that no name and address run
// together into another pair's key.
std::string pairKey(std::string_view user, std::string_view address) {
  std::string key = std::to_string(user.size());
  key += ':';
  key += user;
  key += address;
  return key;
}

// How long the k-th try after the free ones waits (k from 0), doubling up to the rule's cap.
LoginThrottle::Clock::duration delay(const LoginThrottle::Rule& rule, double k) {
  const double most = std::chrono::duration<double>(rule.maxDelay).count();
  const double first = std::chrono::duration<double>(rule.firstDelay).count();
  const double d = std::min(most, first * std::exp2(std::min(k, 62.0)));
  return std::chrono::duration_cast<LoginThrottle::Clock::duration>(
      std::chrono::duration<double>(d));
}

// A count as whole tries: a failure partly forgotten still counts until it is wholly forgotten.
double whole(double count) {
  return std::ceil(count - 1e-9);
}

}  // namespace

double LoginThrottle::count(const Entry& e, Clock::time_point now) const {
  const double forgotten = std::chrono::duration<double>(now - e.at) / rules_.forget;
  return std::max(0.0, e.failures - std::max(0.0, forgotten)) + e.inFlight;
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::wait(const Table& t,
                                                                  const std::string& key,
                                                                  const Rule& rule,
                                                                  Clock::time_point now) const {
  auto it = t.keys.find(key);
  if (it == t.keys.end() || whole(count(it->second, now)) < rule.free ||
      now >= it->second.notBefore) {
    return std::nullopt;
  }
  return it->second.notBefore - now;
}

void LoginThrottle::take(Table& t, const std::string& key, const Rule& rule,
                         Clock::time_point now) {
  auto it = t.keys.find(key);
  if (it == t.keys.end()) {
    if (t.keys.size() >= rules_.maxKeys) makeRoom(t, now);
    it = t.keys.emplace(key, Entry{0, now, 0, {}}).first;
  }
  Entry& e = it->second;
  e.failures = std::max(0.0, count(e, now) - e.inFlight);
  e.at = now;
  ++e.inFlight;
  const double c = whole(count(e, now));
  if (c >= rule.free) e.notBefore = now + delay(rule, c - rule.free);
}

void LoginThrottle::giveBack(Table& t, const std::string& key, const Rule& rule,
                             Clock::time_point now, bool failed) {
  auto it = t.keys.find(key);
  if (it == t.keys.end()) return;  // forgotten meanwhile to make room
  Entry& e = it->second;
  if (e.inFlight > 0) --e.inFlight;
  if (failed) {
    e.failures = std::max(0.0, count(e, now) - e.inFlight) + 1;
    e.at = now;
    // The delay runs from the failure too, so that a slow check does not use it up.
    const double c = whole(count(e, now));
    if (c >= rule.free) e.notBefore = std::max(e.notBefore, now + delay(rule, c - rule.free));
    return;
  }
  // A try given back no longer holds the others up once they are within the free ones.
  if (whole(count(e, now)) < rule.free) e.notBefore = {};
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::Reserve(std::string_view user,
                                                                     std::string_view address,
                                                                     Clock::time_point now) {
  const std::string pk = pairKey(user, address);
  const std::string ak(address);
  const std::string uk(user);
  auto longest = wait(pairs_, pk, rules_.pair, now);
  auto a = wait(addresses_, ak, rules_.address, now);
  if (a && (!longest || *a > *longest)) longest = a;
  // The user's ceiling holds back only an address already counted for that user.
  auto pair = pairs_.keys.find(pk);
  if (pair != pairs_.keys.end() && whole(count(pair->second, now)) >= 1) {
    auto u = wait(users_, uk, rules_.user, now);
    if (u && (!longest || *u > *longest)) longest = u;
  }
  if (longest) return longest;
  take(pairs_, pk, rules_.pair, now);
  take(addresses_, ak, rules_.address, now);
  take(users_, uk, rules_.user, now);
  return std::nullopt;
}

double LoginThrottle::Counted(std::string_view user, std::string_view address,
                              Clock::time_point now) const {
  const std::string pk = pairKey(user, address);
  double pair = 0;
  if (auto it = pairs_.keys.find(pk); it != pairs_.keys.end()) pair = count(it->second, now);
  if (pair == 0) {
    auto known = signedIn_.find(pk);
    if (known != signedIn_.end() && now - known->second < kRemembered) return -1;
  }
  double total = pair;
  if (auto it = addresses_.keys.find(std::string(address)); it != addresses_.keys.end()) {
    total += count(it->second, now);
  }
  return total;
}

void LoginThrottle::Failed(std::string_view user, std::string_view address, Clock::time_point now) {
  giveBack(pairs_, pairKey(user, address), rules_.pair, now, true);
  giveBack(addresses_, std::string(address), rules_.address, now, true);
  giveBack(users_, std::string(user), rules_.user, now, true);
}

void LoginThrottle::Succeeded(std::string_view user, std::string_view address,
                              Clock::time_point now) {
  const std::string pk = pairKey(user, address);
  giveBack(pairs_, pk, rules_.pair, now, false);
  // The right password from this address: its earlier typos for this user are forgiven. The
  // address's and the user's counts keep them, so a known account cannot wash out guesses.
  if (auto it = pairs_.keys.find(pk); it != pairs_.keys.end() && it->second.inFlight == 0) {
    pairs_.keys.erase(it);
  }
  // Remembered as known good; when the table is full, an arbitrary one is forgotten.
  if (signedIn_.size() >= rules_.maxKeys && !signedIn_.contains(pk)) {
    signedIn_.erase(signedIn_.begin());
  }
  signedIn_[pk] = now;
  giveBack(addresses_, std::string(address), rules_.address, now, false);
  giveBack(users_, std::string(user), rules_.user, now, false);
}

void LoginThrottle::Abandoned(std::string_view user, std::string_view address,
                              Clock::time_point now) {
  giveBack(pairs_, pairKey(user, address), rules_.pair, now, false);
  giveBack(addresses_, std::string(address), rules_.address, now, false);
  giveBack(users_, std::string(user), rules_.user, now, false);
}

void LoginThrottle::makeRoom(Table& t, Clock::time_point now) {
  // Keys with nothing left to remember go first, looked for at most once a second.
  if (now - t.swept >= std::chrono::seconds(1)) {
    t.swept = now;
    std::erase_if(t.keys, [&](const auto& kv) {
      return kv.second.inFlight == 0 && count(kv.second, now) < 1 && now >= kv.second.notBefore;
    });
    if (t.keys.size() < rules_.maxKeys) return;
  }
  // Then, among a few keys with no try under way, the one that failed least: a bounded look, so
  // that a full table costs each new key little.
  auto victim = t.keys.end();
  std::size_t looked = 0;
  for (auto it = t.keys.begin(); it != t.keys.end() && looked < 32; ++it) {
    if (it->second.inFlight > 0) continue;
    ++looked;
    if (victim == t.keys.end() || count(it->second, now) < count(victim->second, now)) victim = it;
  }
  if (victim == t.keys.end()) victim = t.keys.begin();
  t.keys.erase(victim);
}

}  // namespace auth
