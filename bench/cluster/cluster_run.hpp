// A redis-server and three vellicor-relay nodes sharing it and one SQLite store (its WAL lets
// several processes use it), all on 127.0.0.1 and children of this benchmark, stopped by pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "relay_run.hpp"
#include "stream/program.hpp"

namespace clusterbench {

inline constexpr int kNodes = 3;

class ClusterRun {
 public:
  ClusterRun() = default;
  ~ClusterRun() { Stop(); }
  ClusterRun(const ClusterRun&) = delete;
  ClusterRun& operator=(const ClusterRun&) = delete;

  // redis-server on a free port (no persistence, its folder in dir), then the nodes with
  // `-redis redis://127.0.0.1:PORT` and the store of dataDir; logs in dir, named by `name`.
  errs::Error Start(const std::string& relay, const std::string& redis, const std::string& dataDir,
                    const std::string& dir, const std::string& name);

  relaybench::RelayRun& Node(int i) { return *nodes_.at(static_cast<std::size_t>(i)); }
  pid_t RedisPid() const { return redis_.Pid(); }
  // What went wrong, for a report: each node's log's end when it is not running.
  std::string Troubles();
  void Stop();

 private:
  bench::Program redis_;
  std::string redisLog_;
  std::vector<std::unique_ptr<relaybench::RelayRun>> nodes_;
};

}  // namespace clusterbench
