// Signing in to the relay: POST /login with the user and password as JSON, on 127.0.0.1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "errs/errs.hpp"

namespace relaybench {

// The value of the vellicor_session cookie the relay set, or why there is none.
boost::asio::awaitable<errs::Result<std::string>> SignIn(std::uint16_t port, std::string user,
                                                         std::string password);

}  // namespace relaybench
