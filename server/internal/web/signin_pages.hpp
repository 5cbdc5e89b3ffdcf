// The page sockets open under each sign-in, by the sign-in's digest, so that ending a sign-in
// closes its pages at once: with close code 4001, which tells the page to show the sign-in form
// (docs/page-protocol.md). Used on the network executor only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/ws_peer.hpp"

namespace web {

inline constexpr std::uint16_t kSignInEndedCode = 4001;
inline constexpr const char* kSignInEndedReason = "the sign-in has ended";

class SignInPages {
 public:
  void Add(const std::string& digest, std::weak_ptr<net::WsPeer> page);
  // Closes every open page of these sign-ins.
  void End(const std::vector<std::string>& digests);
  void End(const std::string& digest);
  // The sign-ins with a page open; pages that have closed are forgotten here.
  std::vector<std::string> Digests();

 private:
  std::unordered_map<std::string, std::vector<std::weak_ptr<net::WsPeer>>> pages_;
};

}  // namespace web
