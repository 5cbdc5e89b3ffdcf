// Fuzzes the decoding of a whole message from the relay: the envelope, then its payload as every
// payload record, with the encoding round trip of each.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_input.hpp"
#include "common/payload_checks.hpp"
#include "protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = protocol::Decode(fuzz::AsText(data, size));
  if (!decoded) {
    fuzz::Require(!decoded.error().Text().empty(), "a failed decode says why");
    return 0;
  }
  const protocol::Message& first = *decoded;

  // The payload is carried byte for byte; the type comes back unless it held invalid UTF-8.
  const std::string encoded = protocol::Encode(first);
  auto second = protocol::Decode(encoded);
  fuzz::Require(second.ok(), "an encoded message decodes");
  fuzz::Require(second->Payload == first.Payload, "the payload text survives a round trip");
  if (!fuzz::Replaced(encoded)) {
    fuzz::Require(second->Type == first.Type, "the type survives a round trip");
  }
  auto third = protocol::Decode(protocol::Encode(*second));
  fuzz::Require(third.ok() && *third == *second, "re-encoding a decoded message is stable");

  fuzz::CheckAllPayloads(first);
  return 0;
}
