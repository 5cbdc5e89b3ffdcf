// Starting Redis and the nodes, and stopping them.
#include "cluster_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "stream/proc.hpp"

namespace clusterbench {
namespace {

// A port nobody listens on now; redis-server is told to take it.
std::uint16_t freePort() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(
      ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

errs::Error ClusterRun::Start(const std::string& relay, const std::string& redis,
                              const std::string& dataDir, const std::string& dir,
                              const std::string& name) {
  const std::string port = std::to_string(freePort());
  redisLog_ = dir + "/redis-" + name + ".log";
  const std::vector<std::string> argv{
      redis,   "--port", port,           "--bind", "127.0.0.1",    "--save", "",
      "--dir", dir,      "--appendonly", "no",     "--maxclients", "10000"};
  if (auto err = redis_.Start(argv, bench::CurrentEnv(), redisLog_)) return err;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready && std::chrono::steady_clock::now() < deadline && redis_.Running()) {
    auto text = bench::ReadSmallFile(redisLog_);
    ready = text && text->find("Ready to accept connections") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) {
    auto text = bench::ReadSmallFile(redisLog_);
    return errs::Error::New("redis-server did not start within 20 s:\n" + text.value_or(""));
  }
  // Every connection of a benchmark comes from 127.0.0.1.
  const std::vector<std::string> options{"-redis", "redis://127.0.0.1:" + port,
                                         "-max-conns-per-address", "200000"};
  for (int i = 0; i < kNodes; ++i) {
    auto node = std::make_unique<relaybench::RelayRun>();
    const std::string log = dir + "/relay-" + name + "-" + std::to_string(i + 1) + ".log";
    if (auto err = node->Start(relay, dataDir, log, options)) {
      return errs::Error::Wrap("node " + std::to_string(i + 1), err);
    }
    nodes_.push_back(std::move(node));
  }
  return {};
}

std::string ClusterRun::Troubles() {
  std::string out;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->Running()) continue;
    out += "node " + std::to_string(i + 1) + " is not running; its log ends:\n" +
           nodes_[i]->LogTail(1500) + "\n";
  }
  return out;
}

void ClusterRun::Stop() {
  for (auto& node : nodes_) node->Stop();
  nodes_.clear();
  redis_.Stop();
}

}  // namespace clusterbench
