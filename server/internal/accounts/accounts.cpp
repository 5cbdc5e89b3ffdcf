/*
 * Starts and stops the store thread: the work guard keeps its loop running while idle, and the
 * destructor stops the loop before joining.
 */
#include "accounts/accounts.hpp"

namespace accounts {

Accounts::Accounts(boost::asio::any_io_executor network, store::Store st)
    : network_(std::move(network)),
      store_(std::move(st)),
      work_(storeCtx_.get_executor()),
      thread_([this] { storeCtx_.run(); }) {}

Accounts::~Accounts() {
  storeCtx_.stop();
  thread_.join();
}

}  // namespace accounts
