// A small WebSocket client for the stand-in's own tests. Each call runs the client's own event
// loop on the calling thread until the step is done or its time is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/errs.hpp"

namespace standin {

class TestClient {
 public:
  struct Options {
    std::string target = "/ws/bridge?token=T";
    bool tls = false;
    std::string host = "localhost";  // the Host header; with TLS also the name to check
    std::string caFile;              // with TLS: the CA to trust
    bool allowTls11 = false;         // with TLS: accept TLS 1.1 (else 1.2 or later only)
    std::size_t readLimit = 0;       // largest message accepted; 0 for Beast's default
    int receiveBuffer = 0;           // the socket's receive buffer (SO_RCVBUF); 0 for the default
    // The largest segment the peer may send (TCP_MAXSEG, announced when connecting); 0 for the
    // default. The kernel sizes the peer's first send buffer for the connection by it.
    int maxSegment = 0;
    // Extra headers of the upgrade request (Cookie, Origin, ...), as name and value.
    std::vector<std::pair<std::string, std::string>> headers;
  };

  TestClient();
  ~TestClient();

  // TCP connect to 127.0.0.1:port, TLS if asked, then the upgrade.
  errs::Error Connect(std::uint16_t port, const Options& options,
                      std::chrono::milliseconds timeout);

  unsigned UpgradeStatus() const;  // the HTTP status answering the upgrade (0 if none came)
  long VerifyResult() const;       // OpenSSL's certificate check result (X509_V_OK is 0)

  // Text or binary; messages over 4,096 bytes leave as several frames.
  errs::Error Write(std::string_view data, bool binary, std::chrono::milliseconds timeout);
  // The next message; the peer's pings are answered while reading. "timed out" on time-out.
  errs::Result<std::string> Read(std::chrono::milliseconds timeout);
  // Whether the last message read was a binary one.
  bool LastBinary() const;
  errs::Error Ping(std::string_view payload, std::chrono::milliseconds timeout);

  std::size_t Pongs() const;  // pongs received so far
  std::string LastPongPayload() const;
  std::uint16_t CloseCode() const;  // the peer's close code, once a read ended on it
  std::string CloseReason() const;

  void CloseSocket();
  // The local port of the connection (0 before it is made).
  std::uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
