// The message envelope: {"type":...,"payload":...} to and from JSON text.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "protocol/json_parse.hpp"
#include "protocol/json_string.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

namespace json = boost::json;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// A decoded payload and the memory it was parsed into, which small payloads do not outgrow.
struct ParsedPayload {
  unsigned char buffer[1024];
  json::monotonic_resource resource{buffer, sizeof buffer};
  json::value value = json::value(json::storage_ptr(&resource));
};

// A member of the envelope and where its value stands in the text.
struct Member {
  json::value value;
  std::string_view text;
};

// The envelope member wanted under a name: the last one named exactly so, otherwise the last one
// whose name matches without regard to ASCII case.
struct Wanted {
  std::string_view name;
  std::optional<Member> exact, folded;

  std::optional<Member>* slotFor(std::string_view key) {
    if (key == name) return &exact;
    return EqualFold(key, name) ? &folded : nullptr;
  }
  Member* picked() { return exact ? &*exact : folded ? &*folded : nullptr; }
};

// What the envelope holds.
struct Envelope {
  MessageType type;
  std::string_view payloadText;  // empty when there is no payload
  std::shared_ptr<const json::value> payload;
};

// Reads the envelope object that starts at text[i] in a single pass: the punctuation between
// members here, each key and value with the JSON parser, with the same errors at the same offsets
// as a parse of the whole text. The values of "type" and "payload" members are kept, the payload's
// in memory the message will own.
errs::Result<Envelope> decodeObject(std::string_view text, size_t i, json::storage_ptr scratch) {
  json::parse_options options = ParseOptions();
  --options.max_depth;  // the envelope takes one level
  json::parser parser(scratch, options);
  std::shared_ptr<ParsedPayload> payloadMemory;
  Wanted type{"type"}, payload{"payload"};

  const auto errorAt = [&](json::error e) {
    return ParseError(i == text.size() ? json::error::incomplete : e, i);
  };
  // Parses the value at text[i], leaving i past it and the whitespace after it.
  const auto parseValue = [&](json::storage_ptr sp) -> errs::Result<json::value> {
    parser.reset(std::move(sp));
    json::error_code ec;
    i += parser.write_some(text.data() + i, text.size() - i, ec);
    if (ec) return ParseError(ec, i);
    return parser.release();
  };

  i = skipSpace(text, i + 1);
  bool more = i == text.size() || text[i] != '}';  // else the object is empty
  while (more) {
    if (i == text.size() || text[i] != '"') return errorAt(json::error::syntax);
    auto key = parseValue(scratch);
    if (!key) return key.error();
    if (i == text.size() || text[i] != ':') return errorAt(json::error::syntax);
    i = skipSpace(text, i + 1);

    const std::string_view name(key->get_string());
    std::optional<Member>* typeSlot = type.slotFor(name);
    std::optional<Member>* payloadSlot = payload.slotFor(name);
    if (payloadSlot != nullptr && !payloadMemory) payloadMemory = std::make_shared<ParsedPayload>();
    const size_t start = i;
    auto value =
        parseValue(payloadSlot != nullptr ? json::storage_ptr(&payloadMemory->resource) : scratch);
    if (!value) return value.error();
    size_t end = i;
    while (end > start && isSpace(text[end - 1])) --end;
    if (std::optional<Member>* slot = typeSlot != nullptr ? typeSlot : payloadSlot) {
      slot->emplace(Member{std::move(*value), text.substr(start, end - start)});
    }

    if (i < text.size() && text[i] == ',') {
      i = skipSpace(text, i + 1);
      continue;
    }
    if (i == text.size() || text[i] != '}') return errorAt(json::error::syntax);
    more = false;
  }
  i = skipSpace(text, i + 1);
  if (i != text.size()) return ParseError(json::error::extra_data, i);

  Envelope envelope;
  if (const Member* t = type.picked()) {
    if (t->value.is_string()) {
      envelope.type.assign(t->value.get_string().data(), t->value.get_string().size());
    } else if (!t->value.is_null()) {
      return errs::Error::New("type is " + std::string(KindName(t->value)) + ", not a string");
    }
  }
  if (Member* p = payload.picked()) {
    envelope.payloadText = p->text;
    payloadMemory->value = std::move(p->value);  // the same memory: nothing is copied
    envelope.payload = std::shared_ptr<const json::value>(payloadMemory, &payloadMemory->value);
  }
  return envelope;
}

}  // namespace

std::string Encode(const Message& m) {
  std::string out;
  out.reserve(m.Type.size() + m.Payload.size() + 24);
  out += "{\"type\":";
  AppendQuoted(out, m.Type);
  if (!m.Payload.empty()) {
    out += ",\"payload\":";
    out += m.Payload;
  }
  out += '}';
  return out;
}

errs::Result<Message> Decode(std::string_view text) {
  // Envelopes are small: parse into a stack buffer and spill to the heap only for large ones.
  unsigned char buffer[4096];
  json::monotonic_resource scratch(buffer, sizeof buffer);
  const size_t i = skipSpace(text, 0);
  if (i == text.size() || text[i] != '{') {
    // Not an object: the parse only has to tell what it is instead, or why it is no JSON.
    auto v = ParseJSON(text, &scratch);
    if (!v) return v.error();
    return errs::Error::New("message is " + std::string(KindName(*v)) + ", not an object");
  }
  try {
    auto envelope = decodeObject(text, i, &scratch);
    if (!envelope) return envelope.error();
    Message m(std::move(envelope->type), std::string(envelope->payloadText));
    m.parsed_ = std::move(envelope->payload);
    return m;
  } catch (const std::exception& e) {
    // Only allocation failures and limits of the parser end up here.
    return errs::Error::New(std::string("cannot decode message: ") + e.what());
  }
}

}  // namespace protocol
