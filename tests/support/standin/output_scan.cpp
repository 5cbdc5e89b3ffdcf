// Scanning "output" messages by their fixed layout.
#include "support/standin/output_scan.hpp"

namespace standin {
namespace {

// Picks session and data out of an output message by consuming its expected text from left to
// right, without a JSON parser. Any departure gives nothing, and the fields found are views into
// the caller's message.
bool Consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The text up to the next quote, which is consumed too.
std::optional<std::string_view> QuotedRest(std::string_view& text) {
  const auto end = text.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(0, end);
  text.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::optional<OutputFields> ScanOutput(std::string_view message) {
  std::string_view rest = message;
  if (!Consume(rest, R"({"type":"output","payload":{)")) return std::nullopt;
  OutputFields fields;
  // The session is optional and stays empty when left out.
  if (Consume(rest, R"("session":")")) {
    auto session = QuotedRest(rest);
    if (!session || !Consume(rest, ",")) return std::nullopt;
    fields.session = *session;
  }
  if (!Consume(rest, R"("data":")")) return std::nullopt;
  auto data = QuotedRest(rest);
  // Nothing may follow the closing braces, not even a space.
  if (!data || rest != "}}") return std::nullopt;
  fields.data = *data;
  return fields;
}

}  // namespace standin
