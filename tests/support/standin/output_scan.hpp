// Picks the session and the base64 data out of the bridge's "output" messages without a JSON
// parser, for peers that must keep up with a stream of them.
#pragma once

#include <optional>
#include <string_view>

namespace standin {

struct OutputFields {
  std::string_view session;  // as written between the quotes (the bridge's names need no escapes)
  std::string_view data;     // the base64 text
};

// The fields of an output message in the bridge's compact form,
// {"type":"output","payload":{"session":"S","data":"B64"}} (the session left out when empty);
// nothing for any other message.
std::optional<OutputFields> ScanOutput(std::string_view message);

}  // namespace standin
