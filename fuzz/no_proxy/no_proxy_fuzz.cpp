// Fuzzes NO_PROXY matching. Input lines: the NO_PROXY value, the host, the port in decimal (any
// other text stands for 443), and a second NO_PROXY value for the properties that combine lists.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_input.hpp"
#include "relay/proxy.hpp"

namespace {

using fuzz::Require;

uint16_t portOf(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return 443;
  return static_cast<uint16_t>(value);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A dotted-quad IPv4 address in its usual spelling: four numbers up to 255, no leading zeros.
bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!s.starts_with('.')) return false;
      s.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    const size_t digits = static_cast<size_t>(end - s.data());
    if (ec != std::errc() || value > 255 || (digits > 1 && s[0] == '0')) return false;
    s.remove_prefix(digits);
  }
  return s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = fuzz::SplitLines(fuzz::AsText(data, size), 4);
  const std::string_view list = lines[0], host = lines[1], other = lines[3];
  const uint16_t port = portOf(lines[2]);
  const bool matches = relay::NoProxyMatches(list, host, port);

  // Letter case does not matter, neither in the list nor in the host.
  Require(relay::NoProxyMatches(upper(list), host, port) == matches, "case of the list ignored");
  Require(relay::NoProxyMatches(list, upper(host), port) == matches, "case of the host ignored");

  // A list is its entries: adding entries on either side only adds matches, and "*" matches all.
  const std::string after = std::string(list) + "," + std::string(other);
  const std::string before = std::string(other) + "," + std::string(list);
  if (matches) {
    Require(relay::NoProxyMatches(after, host, port), "an entry added after keeps a match");
    Require(relay::NoProxyMatches(before, host, port), "an entry added before keeps a match");
  }
  Require(relay::NoProxyMatches(after, host, port) ==
              (matches || relay::NoProxyMatches(other, host, port)),
          "a joined list matches when either part does");
  Require(relay::NoProxyMatches(std::string(list) + ",*", host, port), "* matches every host");

  // A fully qualified name (one trailing dot) is the same host.
  if (!host.empty() && !host.ends_with('.')) {
    Require(relay::NoProxyMatches(list, std::string(host) + ".", port) == matches,
            "a trailing dot on the host changes nothing");
  }
  // An IPv4 address and its IPv4-mapped IPv6 form are the same host.
  if (isIPv4(host)) {
    Require(relay::NoProxyMatches(list, "::ffff:" + std::string(host), port) == matches,
            "an IPv4-mapped address matches like the IPv4 address");
  }
  return 0;
}
