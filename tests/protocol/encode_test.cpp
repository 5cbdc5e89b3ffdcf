// Exact encodings: every record's field order, omitted fields, null against [], and the string
// escaping the relay sees.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "protocol/json_string.hpp"
#include "protocol/messages.hpp"

namespace protocol {
namespace {

// Checks the encoder's output against literal strings, byte for byte. The first test builds
// messages with NewMessage, which turns a payload struct into a Message, and passes them to
// Encode, so a failing row can come from either step. The second gives Encode hand-made messages
// to isolate the envelope. The third runs AppendQuoted and EscapedSize over one table, which holds
// the predicted size and the written text to each other.
struct EncodeCase {
  std::string name;
  Message made;
  std::string expected;
};

// The second entry's empty window must still be written as "window":"", unlike fields that vanish
// when empty.
const std::vector<SessionInfo> kTwoSessions = {{"dev", "0: vim"}, {"ops", ""}};

TEST(Encode, MessagesAreExact) {
  // Omission is decided field by field. An empty session is left out of output, input and resize
  // but stays in attach, while cols and rows of 0 are left out of attach but stay in resize; rows
  // of -3 shows that a negative size is still written. An absent session list gives null, an empty
  // vector []. Data is base64 with padding: the two bytes "ab" become YWI=, the three of "abc"
  // YWJj.
  const EncodeCase cases[] = {
      {"output", NewMessage(TypeOutput, OutputPayload{"s1", "abc"}),
       R"({"type":"output","payload":{"session":"s1","data":"YWJj"}})"},
      {"output without session", NewMessage(TypeOutput, OutputPayload{"", "ab"}),
       R"({"type":"output","payload":{"data":"YWI="}})"},
      {"output without data", NewMessage(TypeOutput, OutputPayload{"w", ""}),
       R"({"type":"output","payload":{"session":"w","data":""}})"},
      {"input", NewMessage(TypeInput, InputPayload{"w", "l"}),
       R"({"type":"input","payload":{"session":"w","data":"bA=="}})"},
      {"input without session", NewMessage(TypeInput, InputPayload{"", "\x1b[A"}),
       R"({"type":"input","payload":{"data":"G1tB"}})"},
      {"hello without a list",
       NewMessage(TypeBridgeHello, BridgeHelloPayload{"0.5.1", "box", "linux", {}}),
       R"({"type":"bridge_hello","payload":{"version":"0.5.1","hostname":"box","os":"linux","sessions":null}})"},
      {"hello with an empty list",
       NewMessage(TypeBridgeHello, BridgeHelloPayload{"v", "h", "o", std::vector<SessionInfo>{}}),
       R"({"type":"bridge_hello","payload":{"version":"v","hostname":"h","os":"o","sessions":[]}})"},
      {"session list", NewMessage(TypeSessionList, SessionListPayload{kTwoSessions}),
       R"({"type":"session_list","payload":{"sessions":[{"name":"dev","window":"0: vim"},{"name":"ops","window":""}]}})"},
      {"session list without a list", NewMessage(TypeSessionList, SessionListPayload{}),
       R"({"type":"session_list","payload":{"sessions":null}})"},
      {"bridge ready", NewMessage(TypeBridgeReady, BridgeReadyPayload{"m-1", "Box"}),
       R"({"type":"bridge_ready","payload":{"machine_id":"m-1","machine_name":"Box"}})"},
      {"session create", NewMessage(TypeSessionCreate, SessionCreatePayload{"a", "top -d 1"}),
       R"({"type":"session_create","payload":{"name":"a","command":"top -d 1"}})"},
      {"session create without command",
       NewMessage(TypeSessionCreate, SessionCreatePayload{"a", ""}),
       R"({"type":"session_create","payload":{"name":"a"}})"},
      {"session close", NewMessage(TypeSessionClose, SessionClosePayload{""}),
       R"({"type":"session_close","payload":{"name":""}})"},
      {"attach", NewMessage(TypeAttach, AttachPayload{"m", "s", 120, 40}),
       R"({"type":"attach","payload":{"machine_id":"m","session":"s","cols":120,"rows":40}})"},
      {"attach without size", NewMessage(TypeAttach, AttachPayload{"", "", 0, 0}),
       R"({"type":"attach","payload":{"machine_id":"","session":""}})"},
      {"attach with rows only", NewMessage(TypeAttach, AttachPayload{"", "s", 0, -3}),
       R"({"type":"attach","payload":{"machine_id":"","session":"s","rows":-3}})"},
      {"resize keeps zeros", NewMessage(TypeResize, ResizePayload{"", 0, 0}),
       R"({"type":"resize","payload":{"cols":0,"rows":0}})"},
      {"resize extremes",
       NewMessage(TypeResize, ResizePayload{"s", std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max()}),
       R"({"type":"resize","payload":{"session":"s","cols":-9223372036854775808,"rows":9223372036854775807}})"},
      {"escaped session name", NewMessage(TypeOutput, OutputPayload{"a<b", "abc"}),
       R"({"type":"output","payload":{"session":"a\u003cb","data":"YWJj"}})"},
      {"escaped list entries",
       NewMessage(TypeSessionList,
                  SessionListPayload{std::vector<SessionInfo>{{"\"q\"", "1: a&b"}}}),
       R"({"type":"session_list","payload":{"sessions":[{"name":"\"q\"","window":"1: a\u0026b"}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.made), c.expected) << c.name;
  }
}

// The payload is already JSON text and goes in unchanged, so "null" appears without quotes. An
// empty payload drops its key, whereas an empty type is still written.
TEST(Encode, EnvelopeLeavesOutAnEmptyPayloadAndEscapesTheType) {
  EXPECT_EQ(Encode(Message{"detach", ""}), R"({"type":"detach"})");
  EXPECT_EQ(Encode(Message{"", ""}), R"({"type":""})");
  EXPECT_EQ(Encode(Message{"x>y", "null"}), R"({"type":"x\u003ey","payload":null})");
}

TEST(Encode, StringEscaping) {
  struct Case {
    std::string in;
    // The text between the quotes; the loop adds the quotes itself because EscapedSize does not
    // count them.
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii ~!", "plain ascii ~!"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\"\\/", R"(\"\\/)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\0\x01\b\f\x1b\x1f", 6), R"(\u0000\u0001\u0008\u000c\u001b\u001f)"},
      {"\x7f", "\x7f"},
      // Valid UTF-8 of every length passes unchanged, U+2028 included.
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      // Each byte of an invalid sequence becomes one replacement character.
      {"a\xff.", R"(a\ufffd.)"},
      {"\xc3", R"(\ufffd)"},                                // cut short at the end
      {"\xe2\x82.", R"(\ufffd\ufffd.)"},                    // cut short before ASCII
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // past U+10FFFF
      {"\x80\xc3\xa9", "\\ufffd\xc3\xa9"},                  // stray continuation
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that AppendQuoted adds to the buffer instead of
    // replacing it.
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x\"" + c.out + "\"") << "input " << ::testing::PrintToString(c.in);
    // Counted in bytes after escaping: "<>&" is 3 bytes in and 18 out.
    EXPECT_EQ(EscapedSize(c.in), c.out.size()) << "input " << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace protocol
