#include "web/sign_in_check.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "auth/password.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "store/unavailable.hpp"

namespace web {
namespace {

using boost::asio::awaitable;
using Kind = SignInVerdict::Kind;

constexpr auto kStoreLimit = std::chrono::seconds(15);
// From asking to the answer, queue included: the queue holds at most a few seconds of hashing.
constexpr auto kHashLimit = std::chrono::seconds(15);

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
}

// Stores a hash of the password at today's cost in place of `previous`.
awaitable<void> rehash(Services& s, std::string user, std::string password, std::string previous) {
  auto make = [password]() mutable {
    auto hash = auth::HashPassword(password);
    wipe(password);
    return hash;
  };
  wipe(password);
  auto made = co_await s.passwords->Run(std::move(make), 0, kHashLimit);
  if (!made.value || !*made.value) co_return;  // busy or failed: the next sign-in tries again
  auto store = [user, previous, next = std::move(**made.value)](store::Store& st) {
    return st.ReplacePasswordHash(user, previous, next);
  };
  auto stored = co_await s.accounts.Call(std::move(store), kStoreLimit);
  if (stored) {
    logging::Log("Cannot store a stronger hash of user " + logging::PeerText(user) +
                 "'s password: " + stored.Text());
    co_return;
  }
  logging::Log("Password of user " + logging::PeerText(user) + " rehashed at the current cost");
}

}  // namespace

awaitable<SignInVerdict> CheckSignIn(Services& s, const std::string& user, std::string& password,
                                     const std::string& client) {
  auto now = auth::LoginThrottle::Clock::now();
  // A clean address's check goes ahead of the backlog of one that keeps failing.
  const double priority = s.logins.Counted(user, client, now);
  if (auto wait = s.logins.Reserve(user, client, now)) {
    wipe(password);
    co_return SignInVerdict{Kind::Throttled, std::chrono::ceil<std::chrono::seconds>(*wait)};
  }
  auto abandon = [&](Kind kind) {
    wipe(password);
    s.logins.Abandoned(user, client, auth::LoginThrottle::Clock::now());
    return SignInVerdict{kind, std::chrono::seconds(kind == Kind::Busy ? 1 : 0)};
  };

  // Named, not temporaries: see Accounts::Call.
  auto fetch = [user](store::Store& st) { return st.PasswordHash(user); };
  auto stored = co_await s.accounts.Call(std::move(fetch), kStoreLimit);
  if (!stored) {
    logging::Log("Cannot check a sign-in: " + stored.error().Text());
    co_return abandon(store::IsUnavailable(stored.error()) ? Kind::StoreAway : Kind::Unavailable);
  }
  // An unknown user costs the same scrypt work as a known one.
  auto check = [hash = *stored, password]() mutable {
    bool right = false;
    if (hash) {
      right = auth::PasswordMatches(*hash, password);
    } else {
      auth::SpendPasswordCheck(password);
    }
    wipe(password);
    return right;
  };
  auto checked = co_await s.passwords->Run(std::move(check), priority, kHashLimit);
  if (checked.busy) co_return abandon(Kind::Busy);
  if (!checked.value) {
    logging::Log("Cannot check a sign-in: the password check did not finish in time");
    co_return abandon(Kind::Unavailable);
  }
  now = auth::LoginThrottle::Clock::now();
  if (!*checked.value) {
    wipe(password);
    s.logins.Failed(user, client, now);
    co_return SignInVerdict{Kind::Wrong};
  }
  if (auth::HashCostsLess(**stored)) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, rehash(s, user, password, **stored), boost::asio::detached);
  }
  wipe(password);
  co_return SignInVerdict{Kind::Right};
}

}  // namespace web
