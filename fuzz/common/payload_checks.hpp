// Properties of the payload records that both protocol fuzz targets check on whatever they decode:
// what the encoder writes decodes again without error, to the same record, and encodes the same.
#pragma once

#include <string>
#include <string_view>

#include "common/fuzz_input.hpp"
#include "protocol/messages.hpp"

namespace fuzz {

inline std::string EncodePayload(const auto& record) {
  std::string out;
  protocol::AppendPayloadJSON(out, record);
  return out;
}

// The encoder writes every byte that is not valid UTF-8 as this escape, so a record holding such
// bytes cannot come back unchanged.
inline bool Replaced(std::string_view encoded) {
  return encoded.find("\\ufffd") != std::string_view::npos;
}

// Decodes message's payload into a T (errors are fine: the fields that decoded are kept) and
// checks the encoding round trip of what came out.
template <class T>
void CheckPayloadRoundTrip(const protocol::Message& message) {
  T first;
  (void)message.ParsePayload(first);
  const std::string encoded = EncodePayload(first);

  T second;
  Require(!protocol::ParsePayloadJSON(encoded, second), "an encoded payload decodes cleanly");
  if (!Replaced(encoded)) Require(second == first, "a payload survives encoding unchanged");
  const std::string reencoded = EncodePayload(second);

  T third;
  Require(!protocol::ParsePayloadJSON(reencoded, third), "a re-encoded payload decodes cleanly");
  Require(third == second, "decoding after re-encoding is stable");
  Require(EncodePayload(third) == reencoded, "encoding after re-decoding is stable");

  // The same record inside a whole message.
  auto unwrapped = protocol::Decode(protocol::Encode(protocol::NewMessage(message.Type, second)));
  Require(unwrapped.ok() && unwrapped->Payload == reencoded,
          "a wrapped payload decodes as written");
}

// The in-place "output" message equals the general encoder's, and its size is announced exactly.
inline void CheckOutputMessage(const protocol::OutputPayload& p) {
  const std::string expected = protocol::Encode(protocol::NewMessage(protocol::TypeOutput, p));
  Require(protocol::OutputMessageSize(p.Session, p.Data.size()) == expected.size(),
          "the output message size is exact");
  std::string out = "prefix";
  protocol::AppendOutputMessage(out, p.Session, p.Data);
  Require(out == "prefix" + expected, "the in-place output message equals the general encoding");
}

// Every payload record, filled from the message's payload.
inline void CheckAllPayloads(const protocol::Message& m) {
  CheckPayloadRoundTrip<protocol::SessionInfo>(m);
  CheckPayloadRoundTrip<protocol::BridgeHelloPayload>(m);
  CheckPayloadRoundTrip<protocol::BridgeReadyPayload>(m);
  CheckPayloadRoundTrip<protocol::SessionListPayload>(m);
  CheckPayloadRoundTrip<protocol::SessionCreatePayload>(m);
  CheckPayloadRoundTrip<protocol::SessionClosePayload>(m);
  CheckPayloadRoundTrip<protocol::AttachPayload>(m);
  CheckPayloadRoundTrip<protocol::InputPayload>(m);
  CheckPayloadRoundTrip<protocol::OutputPayload>(m);
  CheckPayloadRoundTrip<protocol::ResizePayload>(m);

  protocol::OutputPayload output;
  (void)m.ParsePayload(output);
  CheckOutputMessage(output);
}

}  // namespace fuzz
