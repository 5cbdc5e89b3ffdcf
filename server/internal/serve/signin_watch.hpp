// Closes the pages of sign-ins that ended elsewhere: removed users, `user signout` and `user
// passwd` run as other processes on the same database, and sign-ins that expired while their
// pages stayed open. Twice a second it asks SQLite whether another connection has written the
// database (cheap); when one has, and once a minute anyway, it checks every sign-in with a page
// open and closes the pages of those that ended. The once-a-minute check also counts an open
// page as a use of its sign-in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "accounts/accounts.hpp"
#include "web/services.hpp"

namespace serve {

boost::asio::awaitable<void> WatchSignIns(web::Services& services);

}  // namespace serve
