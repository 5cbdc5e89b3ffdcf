// The messages exchanged with the relay: the JSON envelope, the payload records, and their exact
// encoding and decoding.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/errs.hpp"

namespace protocol {

using MessageType = std::string;

inline constexpr std::string_view TypeBridgeHello = "bridge_hello";
inline constexpr std::string_view TypeBridgeReady = "bridge_ready";
inline constexpr std::string_view TypeSessionList = "session_list";
inline constexpr std::string_view TypeSessionCreate = "session_create";
inline constexpr std::string_view TypeSessionClose = "session_close";
inline constexpr std::string_view TypeAttach = "attach";
inline constexpr std::string_view TypeDetach = "detach";
inline constexpr std::string_view TypeInput = "input";
inline constexpr std::string_view TypeOutput = "output";
inline constexpr std::string_view TypeResize = "resize";
inline constexpr std::string_view TypeBridgeShutdown = "bridge_shutdown";

// A session as the relay knows it: the bare name, without the tmux prefix.
struct SessionInfo {
  std::string Name;
  std::string Window;
  bool operator==(const SessionInfo&) const = default;
};

struct BridgeHelloPayload {
  std::string Version;
  std::string Hostname;
  std::string OS;
  std::optional<std::vector<SessionInfo>> Sessions;  // nullopt is written as null, {} as []
  bool operator==(const BridgeHelloPayload&) const = default;
};

struct BridgeReadyPayload {
  std::string MachineID;
  std::string MachineName;
  bool operator==(const BridgeReadyPayload&) const = default;
};

struct SessionListPayload {
  std::optional<std::vector<SessionInfo>> Sessions;  // nullopt is written as null, {} as []
  bool operator==(const SessionListPayload&) const = default;
};

struct SessionCreatePayload {
  std::string Name;
  std::string Command;  // left out when empty
  bool operator==(const SessionCreatePayload&) const = default;
};

struct SessionClosePayload {
  std::string Name;
  bool operator==(const SessionClosePayload&) const = default;
};

struct AttachPayload {
  std::string MachineID;
  std::string Session;
  int64_t Cols = 0;  // left out when 0
  int64_t Rows = 0;  // left out when 0
  bool operator==(const AttachPayload&) const = default;
};

struct InputPayload {
  std::string Session;  // left out when empty
  std::string Data;     // raw bytes, base64 on the wire
  bool operator==(const InputPayload&) const = default;
};

struct OutputPayload {
  std::string Session;  // left out when empty
  std::string Data;     // raw bytes, base64 on the wire
  bool operator==(const OutputPayload&) const = default;
};

struct ResizePayload {
  std::string Session;  // left out when empty
  int64_t Cols = 0;
  int64_t Rows = 0;
  bool operator==(const ResizePayload&) const = default;
};

// Appends the compact JSON of a payload record to out.
void AppendPayloadJSON(std::string& out, const SessionInfo& p);
void AppendPayloadJSON(std::string& out, const BridgeHelloPayload& p);
void AppendPayloadJSON(std::string& out, const BridgeReadyPayload& p);
void AppendPayloadJSON(std::string& out, const SessionListPayload& p);
void AppendPayloadJSON(std::string& out, const SessionCreatePayload& p);
void AppendPayloadJSON(std::string& out, const SessionClosePayload& p);
void AppendPayloadJSON(std::string& out, const AttachPayload& p);
void AppendPayloadJSON(std::string& out, const InputPayload& p);
void AppendPayloadJSON(std::string& out, const OutputPayload& p);
void AppendPayloadJSON(std::string& out, const ResizePayload& p);

// Fills a zeroed record from JSON text. Fields whose value has the wrong type (or, for bytes, is
// not valid base64) stay at zero while the others are filled; the first such problem is returned.
errs::Error ParsePayloadJSON(std::string_view text, SessionInfo& out);
errs::Error ParsePayloadJSON(std::string_view text, BridgeHelloPayload& out);
errs::Error ParsePayloadJSON(std::string_view text, BridgeReadyPayload& out);
errs::Error ParsePayloadJSON(std::string_view text, SessionListPayload& out);
errs::Error ParsePayloadJSON(std::string_view text, SessionCreatePayload& out);
errs::Error ParsePayloadJSON(std::string_view text, SessionClosePayload& out);
errs::Error ParsePayloadJSON(std::string_view text, AttachPayload& out);
errs::Error ParsePayloadJSON(std::string_view text, InputPayload& out);
errs::Error ParsePayloadJSON(std::string_view text, OutputPayload& out);
errs::Error ParsePayloadJSON(std::string_view text, ResizePayload& out);

// Fills a zeroed record from a payload Decode has parsed, by the rules of ParsePayloadJSON; null
// leaves it all zero without an error. Defined for the payload records above.
template <class T>
errs::Error DecodePayload(const boost::json::value& payload, T& out);

class Message;

// An "output" message's fields as they came: views into the message, which must outlive them.
struct OutputText {
  std::string_view Session;
  std::string_view Data;  // base64, checked by the rules of Base64Decode
  bool Canonical = true;  // as Base64Encode would write its bytes
};

// Reads a decoded "output" message's payload without decoding its bytes, with the errors
// ParsePayload into an OutputPayload gives.
errs::Result<OutputText> ReadOutputText(const Message& m);

// One message to or from the relay.
class Message {
 public:
  MessageType Type;
  std::string Payload;  // the payload's JSON text (as written, if decoded); empty when none

  Message() = default;
  Message(MessageType type, std::string payload)
      : Type(std::move(type)), Payload(std::move(payload)) {}

  // Decodes the payload into out, which is reset first: the value Decode parsed, or else the
  // Payload text. No payload is an error; null leaves out all zero without one.
  template <class T>
  errs::Error ParsePayload(T& out) const {
    out = T{};
    return parsed_ ? DecodePayload(*parsed_, out) : ParsePayloadJSON(Payload, out);
  }

  // The same type and payload text, whether the payload is held parsed or not.
  bool operator==(const Message& other) const {
    return Type == other.Type && Payload == other.Payload;
  }

 private:
  friend errs::Result<Message> Decode(std::string_view text);
  friend errs::Result<OutputText> ReadOutputText(const Message& m);

  // The payload as Decode parsed it, in step with Payload; none for a message built from text.
  // The copies of a message share it.
  std::shared_ptr<const boost::json::value> parsed_;
};

// A message of the given type carrying the encoded payload record.
template <class T>
Message NewMessage(std::string_view type, const T& payload) {
  Message m{MessageType(type), {}};
  AppendPayloadJSON(m.Payload, payload);
  return m;
}

// The whole message as compact JSON: "type", then "payload" (embedded as JSON, left out when
// empty). Payload must hold valid JSON text or nothing.
std::string Encode(const Message& m);

// Parses one message, once. It must be a JSON object; "type" must be a string (or absent or
// null); "payload" is kept both as its JSON text and as the parsed value ParsePayload reads.
// Member names match exactly, else without regard to ASCII case; among several, the last wins.
// Invalid UTF-8 inside strings is accepted and kept.
errs::Result<Message> Decode(std::string_view text);

// The exact length of the encoded "output" message for this session and dataLen bytes.
size_t OutputMessageSize(std::string_view session, size_t dataLen);

// Appends to out exactly Encode(NewMessage(TypeOutput, OutputPayload{session, data})), growing
// it once; with enough capacity reserved it allocates nothing.
void AppendOutputMessage(std::string& out, std::string_view session, std::string_view data);

}  // namespace protocol
