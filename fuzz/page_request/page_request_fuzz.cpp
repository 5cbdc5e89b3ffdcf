// Fuzzes the relay's reading of a page's message: every request is either refused with a reason
// or names a machine, with sizes in range.
#include <cstddef>
#include <cstdint>

#include "api/page_messages.hpp"
#include "common/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::AsText(data, size);
  (void)api::RequestType(text);
  auto request = api::ParsePageRequest(text);
  if (!request) {
    fuzz::Require(!request.error().Text().empty(), "a refused request says why");
    return 0;
  }
  fuzz::Require(!request->type.empty(), "an accepted request has a type");
  fuzz::Require(request->data.size() <= size, "decoded input is no longer than the message");
  return 0;
}
