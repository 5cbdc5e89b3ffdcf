// Whether a sign-in's user and password are right, within the sign-in limits: the try is
// counted before anything is checked, the stored hash is fetched with one quick store call, and
// scrypt runs on the password pool. A hash of an older, lower cost is rehashed after a right
// password, without holding up the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "web/services.hpp"

namespace web {

struct SignInVerdict {
  enum class Kind {
    Right,
    Wrong,
    Throttled,    // too many failures from this address or for this user here: wait retryAfter
    Busy,         // the password pool's queue is full: try again shortly
    Unavailable,  // the store or the pool did not answer in time
    StoreAway,    // the store cannot be reached (PostgreSQL down): see store/unavailable.hpp
  };
  Kind kind = Kind::Unavailable;
  std::chrono::seconds retryAfter{0};
};

// client: the key the limits count this client under (see AddressKey). The password is wiped
// from every copy made here once checked. A wrong password's try stays counted as a failure, and
// one never checked is given back; after a right password the try is still counted, and the
// caller ends it with s.logins.Succeeded, Failed (a wrong second factor) or Abandoned.
boost::asio::awaitable<SignInVerdict> CheckSignIn(Services& s, const std::string& user,
                                                  std::string& password, const std::string& client);

}  // namespace web
