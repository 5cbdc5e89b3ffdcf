// Fuzzes the decoding of payload records straight from their JSON text, with the encoding round
// trip of each record and the in-place "output" message built from what decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_input.hpp"
#include "common/payload_checks.hpp"
#include "protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::Message m;
  m.Type = std::string(protocol::TypeInput);
  m.Payload = std::string(fuzz::AsText(data, size));
  fuzz::CheckAllPayloads(m);
  return 0;
}
