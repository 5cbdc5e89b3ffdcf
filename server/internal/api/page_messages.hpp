// The JSON messages between a signed-in page and the relay, over /ws/client (docs/page-protocol.md
// describes them for the page's authors). Every field a page sends is checked here: its type,
// its size, and base64 where bytes are carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "hub/links.hpp"

namespace api {

enum class Kind { Open, Close, Input, Resize, TakeSize, SessionCreate, SessionClose };

struct PageRequest {
  Kind kind = Kind::Open;
  std::string type;     // as sent, for the answer to an error
  std::string machine;  // every request names a machine's id
  std::string session;  // the session (open, close, input, resize) or the name (create, close)
  std::string command;  // session_create: optional
  std::string data;     // input: the bytes, decoded
  int cols = 0;         // open, resize, take_size
  int rows = 0;
};

// One message from a page. The error names what is wrong ("unknown message type", "\"cols\" must
// be a whole number", ...); the type, when it could be read, is kept in `type` of the result's
// error context by the caller.
errs::Result<PageRequest> ParsePageRequest(std::string_view text);

// The request's "type" if it has one that is a string, for the error reply to a bad request.
std::string RequestType(std::string_view text);

std::string HelloMessage(std::string_view user);
std::string MachinesMessage(const std::vector<hub::MachineView>& machines);
// With the terminal's number for a page that takes its output in binary messages.
std::string ResetMessage(const hub::ViewKey& key, std::optional<std::uint32_t> terminal = {});
std::string OutputMessage(const hub::ViewKey& key, std::string_view base64);
std::string EndedMessage(const hub::ViewKey& key, std::string_view reason);
std::string SizeMessage(const hub::ViewKey& key, int cols, int rows, bool yours);
// A refused request: its type, and the machine and session it named, if any.
std::string ErrorMessage(std::string_view request, std::string_view machine,
                         std::string_view session, std::string_view text);

}  // namespace api
