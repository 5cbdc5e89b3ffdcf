// Whose request it is: the peer's own address, or, when the peer is a trusted proxy (serve's
// -trusted-proxy), the client address it forwarded in X-Forwarded-For. Addresses are parsed with
// Boost.Asio; only the splitting on commas is done here.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace web {

class TrustedProxies {
 public:
  // Adds "ADDRESS/PREFIX" or a lone address (IPv4 or IPv6); an error names what is wrong.
  errs::Error Add(std::string_view cidr);
  bool Contains(const boost::asio::ip::address& a) const;
  bool Empty() const noexcept { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// An IPv4 address that came as IPv4-mapped IPv6 (a dual-stack socket's peer) as plain IPv4.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

// The most entries an X-Forwarded-For may list.
inline constexpr std::size_t kMaxForwardedHops = 32;

// The client's address. `forwardedFor` is every X-Forwarded-For field's value joined with
// commas (empty when there is none). From a trusted proxy it is the right-most listed address
// that is not itself a trusted proxy (the left-most when all are); from anyone else the header is
// ignored. A trusted proxy's malformed list (an entry that is not an IP address, or too many
// entries) is an error saying so.
errs::Result<boost::asio::ip::address> ClientAddress(const boost::asio::ip::address& peer,
                                                     std::string_view forwardedFor,
                                                     const TrustedProxies& trusted);

// The key a client is counted under by the sign-in limits: its IPv4 address, or the /64 of its
// IPv6 address, which one subscriber usually holds whole.
std::string AddressKey(const boost::asio::ip::address& a);

}  // namespace web
