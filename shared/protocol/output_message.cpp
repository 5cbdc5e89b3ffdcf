// The "output" message, built in place: terminal output is the bulk of all traffic, so it is
// sized exactly, grown once and written without intermediate strings.
#include <cstring>
#include <string>

#include "protocol/base64.hpp"
#include "protocol/json_string.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

constexpr std::string_view kWithSession = R"({"type":"output","payload":{"session":")";
constexpr std::string_view kBeforeData = R"(","data":")";
constexpr std::string_view kWithoutSession = R"({"type":"output","payload":{"data":")";
constexpr std::string_view kEnd = R"("}})";

char* put(char* dst, std::string_view s) {
  std::memcpy(dst, s.data(), s.size());
  return dst + s.size();
}

size_t messageSize(size_t escapedSession, bool hasSession, size_t dataLen) {
  const size_t fixed = hasSession ? kWithSession.size() + kBeforeData.size() + kEnd.size()
                                  : kWithoutSession.size() + kEnd.size();
  return fixed + escapedSession + Base64EncodedSize(dataLen);
}

}  // namespace

size_t OutputMessageSize(std::string_view session, size_t dataLen) {
  return messageSize(EscapedSize(session), !session.empty(), dataLen);
}

void AppendOutputMessage(std::string& out, std::string_view session, std::string_view data) {
  const size_t escaped = EscapedSize(session);
  const size_t start = out.size();
  // resize zero-fills the new space; std::string has no way to skip that before C++23, and a
  // memset of a few kilobytes costs far less than the base64 that overwrites it.
  out.resize(start + messageSize(escaped, !session.empty(), data.size()));
  char* dst = out.data() + start;
  if (session.empty()) {
    dst = put(dst, kWithoutSession);
  } else {
    dst = put(dst, kWithSession);
    dst = WriteEscaped(dst, session, escaped);
    dst = put(dst, kBeforeData);
  }
  dst = Base64Encode(dst, data);
  put(dst, kEnd);
}

}  // namespace protocol
