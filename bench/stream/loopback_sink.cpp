// A loopback TCP connection drained by a thread.
#include "loopback_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace bench {
namespace {

// Joins two sockets of this process over loopback TCP and discards what is sent, on a thread that
// the constructor starts and the destructor ends.
errs::Error sysError(const std::string& what) {
  return errs::Error::New(what + ": " + std::strerror(errno));
}

}  // namespace

errs::Result<std::unique_ptr<LoopbackSink>> LoopbackSink::Open() {
  sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return sysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind picks a free one, and getsockname writes it back for the
  // connect below.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return sysError("listen on 127.0.0.1");
  }
  sys::UniqueFd send(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!send) return sysError("socket");
  // One thread can make both ends: the kernel completes the connection into the listen backlog
  // before accept is called.
  if (::connect(send.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return sysError("connect to 127.0.0.1");
  }
  sys::UniqueFd receive(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!receive) return sysError("accept");
  return std::unique_ptr<LoopbackSink>(new LoopbackSink(std::move(send), std::move(receive)));
}

LoopbackSink::LoopbackSink(sys::UniqueFd send, sys::UniqueFd receive)
    : send_(std::move(send)), receive_(std::move(receive)) {
  // The thread uses only the descriptor's number; receive_ keeps it open until the destructor has
  // joined.
  drain_ = std::thread([fd = receive_.get()] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  });
}

LoopbackSink::~LoopbackSink() {
  // The drain reads to the end of the stream, which this shutdown makes.
  ::shutdown(send_.get(), SHUT_WR);
  // Joined before the members go, since destroying a joinable std::thread terminates the program.
  drain_.join();
}

}  // namespace bench
