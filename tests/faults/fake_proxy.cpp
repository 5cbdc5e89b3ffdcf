// A proxy that answers every connection with the same bytes.
#include "fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads what arrives within the time, or until the peer is done; false when the peer is gone.
bool readFor(int fd, std::string& into, std::chrono::milliseconds limit, bool untilHeaderEnd) {
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    if (untilHeaderEnd && into.find("\r\n\r\n") != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return true;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeProxy::~FakeProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

errs::Error FakeProxy::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return errs::Error::New(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errs::Error::New(std::string("listening: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void FakeProxy::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    answer(fd);
    ::close(fd);
  }
}

void FakeProxy::answer(int fd) {
  // The request first (an HTTP header, or the few bytes of a SOCKS greeting), then the canned
  // reply, then whatever else the client sends until it gives up.
  std::string got;
  bool open = readFor(fd, got, 500ms, true);
  if (open && !reply_.empty()) {
    std::size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = ::send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  if (open) readFor(fd, got, 1s, false);
  std::lock_guard lock(mu_);
  received_ += got;
}

std::string FakeProxy::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int FakeProxy::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace faults
