// Per-session orders of blocking work over a thread pool.
#include "relay/session_orders.hpp"

#include <boost/asio/post.hpp>

namespace relay {
namespace asio = boost::asio;

namespace {

// Runs work on ex, then after on loop.
template <class Executor>
void runThen(const Executor& ex, const asio::any_io_executor& loop, std::function<void()> work,
             std::function<void()> after) {
  asio::post(ex, [loop, work = std::move(work), after = std::move(after)]() mutable {
    work();
    // Posted after whatever the work posted to the loop, so it runs after that too.
    asio::post(loop, std::move(after));
  });
}

}  // namespace

SessionOrders::SessionOrders(asio::any_io_executor loop, std::size_t threads)
    : loop_(std::move(loop)), pool_(threads), general_(asio::make_strand(pool_)) {}

SessionOrders::~SessionOrders() {
  Join();
}

void SessionOrders::Queue(const std::string& session, std::function<void()> start) {
  Order& order = orders_[session];
  if (order.busy) {
    order.waiting.push_back(std::move(start));
    return;
  }
  order.busy = true;
  start();
}

void SessionOrders::Finished(const std::string& session) {
  auto it = orders_.find(session);
  if (it == orders_.end()) return;
  if (it->second.waiting.empty()) {
    // An order with nothing left is forgotten; the next work for the session makes a new one.
    orders_.erase(it);
    return;
  }
  auto start = std::move(it->second.waiting.front());
  it->second.waiting.pop_front();
  start();
}

std::size_t SessionOrders::Queued(const std::string& session) const {
  auto it = orders_.find(session);
  if (it == orders_.end()) return 0;
  return (it->second.busy ? 1 : 0) + it->second.waiting.size();
}

void SessionOrders::Run(std::function<void()> work, std::function<void()> after) {
  runThen(pool_.get_executor(), loop_, std::move(work), std::move(after));
}

void SessionOrders::RunGeneral(std::function<void()> work, std::function<void()> after) {
  runThen(general_, loop_, std::move(work), std::move(after));
}

void SessionOrders::Join() {
  pool_.join();
}

}  // namespace relay
