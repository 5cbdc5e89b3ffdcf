// `vellicor-relay serve`: one network event loop for every socket, the accounts on a thread of
// their own, until SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "errs/errs.hpp"
#include "store/store.hpp"

namespace serve {

struct Options {
  std::string listen = "127.0.0.1:8080";  // IP:PORT, [IPv6]:PORT, or :PORT for every address
  std::string tlsCert;                    // both or neither
  std::string tlsKey;
  std::string publicUrl;  // the address people open; empty: the scheme and -listen address
  std::size_t maxConnectionsPerAddress = 256;
  std::size_t maxSocketsPerUser = 32;
  std::vector<std::string> trustedProxies;  // ADDRESS or ADDRESS/PREFIX
  std::string redis;  // redis://HOST:PORT[/DB]: one node of several; empty: alone
  std::string metricsListen;                // where GET /metrics is served; empty: nowhere
};

// Serves until a stop signal; an error only when serving could not start.
errs::Error Run(const Options& options, store::Store st);

// The address and port of a -listen value. Only IP addresses: nothing is looked up.
struct ListenAddress {
  std::string address;  // empty for every address
  unsigned short port = 0;
};
errs::Result<ListenAddress> ParseListen(std::string_view value);

}  // namespace serve
