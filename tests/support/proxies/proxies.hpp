// Real proxies for tests: tinyproxy (HTTP CONNECT) and microsocks (SOCKS5), each started on a free
// loopback port with a configuration of the test's own, and stopped with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errs/errs.hpp"

namespace support {

// Credentials a proxy demands; letters, digits and "._-" only, so that they fit every config file.
struct ProxyCredentials {
  std::string user;
  std::string password;
};

// One running proxy process. Move-only; the destructor stops exactly the process it started
// (SIGTERM, then SIGKILL if it lingers), reaps it and removes its temporary folder.
class ProxyProcess {
 public:
  ProxyProcess(ProxyProcess&& other) noexcept;
  ProxyProcess& operator=(ProxyProcess&& other) noexcept;
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess();

  // The loopback port the proxy listens on (on 127.0.0.1).
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Everything the proxy wrote to its output and log file, for failure messages.
  std::string Output() const;

 private:
  friend class ProxyLauncher;
  ProxyProcess(pid_t pid, uint16_t port, std::string dir)
      : pid_(pid), port_(port), dir_(std::move(dir)) {}
  void stop() noexcept;

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;  // temporary folder with the configuration and logs
};

// Starts tinyproxy in the foreground: listens on 127.0.0.1, allows 127.0.0.1 and CONNECT to any
// port, and demands Basic credentials when given. Returns once the process listens on its port
// (bounded wait), retrying on a new port when another process took the chosen one.
errs::Result<ProxyProcess> StartTinyproxy(std::optional<ProxyCredentials> auth = std::nullopt);

// Starts microsocks on 127.0.0.1, demanding user and password when given; as StartTinyproxy.
errs::Result<ProxyProcess> StartMicrosocks(std::optional<ProxyCredentials> auth = std::nullopt);

}  // namespace support
