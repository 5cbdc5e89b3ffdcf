// The relay's side of the wire in fault tests.
#include "wire.hpp"

#include <algorithm>

#include "protocol/messages.hpp"

namespace faults {

namespace {

// Builds the messages a relay sends to the bridge and reads the ones that come back, using the
// protocol library's own encoder and decoder. HelloSessions and OutputData judge a single text and
// return nothing for a wrong type or payload; ReadHello and OutputShows take texts from a
// connection and pass them down. Reading consumes messages, so ReadHello has to come first on a
// connection: OutputShows would skip the hello.
template <class T>
std::string encode(std::string_view type, const T& payload) {
  return protocol::Encode(protocol::NewMessage(type, payload));
}

}  // namespace

std::string AttachMessage(const std::string& session, int cols, int rows) {
  return encode(protocol::TypeAttach, protocol::AttachPayload{"m1", session, cols, rows});
}

std::string InputMessage(const std::string& session, const std::string& data) {
  return encode(protocol::TypeInput, protocol::InputPayload{session, data});
}

std::string ResizeMessage(const std::string& session, int cols, int rows) {
  return encode(protocol::TypeResize, protocol::ResizePayload{session, cols, rows});
}

std::string SessionCreateMessage(const std::string& name) {
  return encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{name, ""});
}

std::optional<std::vector<std::string>> HelloSessions(std::string_view text) {
  auto msg = protocol::Decode(text);
  if (!msg || msg->Type != protocol::TypeBridgeHello) return std::nullopt;
  protocol::BridgeHelloPayload p;
  if (msg->ParsePayload(p)) return std::nullopt;
  std::vector<std::string> names;
  // A null session list gives an empty vector, which a caller can tell from the nullopt of a text
  // that is no hello.
  if (p.Sessions) {
    for (const auto& s : *p.Sessions) names.push_back(s.Name);
  }
  return names;
}

std::optional<std::string> OutputData(std::string_view text, std::string_view session) {
  auto msg = protocol::Decode(text);
  if (!msg || msg->Type != protocol::TypeOutput) return std::nullopt;
  protocol::OutputPayload p;
  if (msg->ParsePayload(p) || p.Session != session) return std::nullopt;
  return p.Data;
}

std::optional<std::vector<std::string>> ReadHello(standin::Conn& conn,
                                                  std::chrono::milliseconds timeout) {
  auto text = conn.Receive(timeout);
  if (!text) return std::nullopt;
  auto names = HelloSessions(*text);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

bool OutputShows(standin::Conn& conn, std::string_view session, std::string_view text,
                 std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string seen;
  bool any = false;
  // An empty text is found even in an empty string, so the flag is what still demands one output
  // message.
  while (!any || seen.find(text) == std::string::npos) {
    // Each wait gets only what is left of the one deadline, so a stream of other messages cannot
    // stretch the time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    auto msg = conn.Receive(left);
    if (!msg) return false;
    if (auto data = OutputData(*msg, session)) {
      any = true;
      seen += *data;
    }
    // A session that prints without end: only the recent output can still hold the text.
    if (seen.size() > (1u << 16)) seen.erase(0, seen.size() - (1u << 15));
  }
  return true;
}

long LargestNumberAfter(std::string_view text, std::string_view marker) {
  long best = -1;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    std::size_t i = at + marker.size();
    long n = 0;
    bool any = false;
    // The bound is checked before each digit, so n stays below 1,000,000,000 and fits a 32-bit
    // long: 1234567890 reads as 123456789.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 100'000'000; ++i) {
      n = n * 10 + (text[i] - '0');
      any = true;
    }
    if (any && n > best) best = n;
  }
  return best;
}

}  // namespace faults
