#include "relay/close_text.hpp"

#include <boost/beast/websocket/error.hpp>

namespace relay {
namespace {

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return {};
  }
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = closeCodeName(code); !name.empty()) {
    text += " (";
    text += name;
    text += ")";
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

bool IsValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string_view ProtocolErrorReason(const boost::system::error_code& ec) {
  namespace websocket = boost::beast::websocket;
  if (ec.category() != websocket::make_error_code(websocket::error::closed).category()) return {};
  switch (static_cast<websocket::error>(ec.value())) {
    case websocket::error::bad_reserved_bits:
      return "reserved bits set";
    case websocket::error::bad_opcode:
      return "reserved opcode";
    case websocket::error::bad_control_fragment:
      return "fragmented control frame";
    case websocket::error::bad_control_size:
      return "control frame too long";
    case websocket::error::bad_continuation:
      return "unexpected continuation frame";
    case websocket::error::bad_data_frame:
      return "continuation frame expected";
    case websocket::error::bad_masked_frame:
      return "masked frame";
    case websocket::error::bad_unmasked_frame:
      return "unmasked frame";
    case websocket::error::bad_size:
      return "invalid frame length";
    case websocket::error::bad_close_code:
      return "invalid close code";
    case websocket::error::bad_close_size:
      return "invalid close frame";
    case websocket::error::bad_close_payload:
      return "invalid close reason";
    default:
      return {};
  }
}

}  // namespace relay
