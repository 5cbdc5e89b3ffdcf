// Frames and messages that are not what the bridge expects: broken WebSocket frames end the
// connection with the right close code, text that is not a message is logged and skipped, and
// unusual but valid messages are handled. The bridge keeps working afterwards in every case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "input_fixture.hpp"
#include "support/standin/frame.hpp"

namespace input {
namespace {

using standin::MakeFrame;

std::string listOf(const std::string& name) {
  return "session_list {\"sessions\":[{\"name\":\"" + name + "\",\"window\":\"0\"}]}";
}

std::string createMessage(const std::string& name) {
  return Encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{name, ""});
}

// ---- frames that break the WebSocket protocol ----

struct FrameCase {
  std::string label;
  std::string bytes;  // written to the connection as they are
  uint16_t code;      // the bridge's close code
};

class MalformedFrameTest : public InputTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(MalformedFrameTest, EndsTheConnectionWithItsCodeAndTheNextOneWorks) {
  const auto& c = GetParam();
  Connect();
  ASSERT_TRUE(conn_->SendRaw(c.bytes));

  auto closed = conn_->WaitClosed(5s);
  ASSERT_TRUE(closed) << "the connection stayed";
  EXPECT_TRUE(closed->frame);
  EXPECT_EQ(closed->code, c.code);
  EXPECT_TRUE(conn_->WaitDisconnected(5s));

  // Nothing of the broken frame was acted on, no read error was logged, and the new connection
  // serves requests.
  TakeConnection();
  Send(createMessage("after"));
  const std::string port = std::to_string(relay_.Port());
  EXPECT_EQ(Settle(),
            (Effects{{listOf("after")},
                     {"Disconnected, reconnecting in 5s...", "Connecting to 127.0.0.1:" + port},
                     "Connected!\n"}));
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{"tmb-after"});
  EXPECT_EQ(relay_.Connections(), 2u);
}

std::string header(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

const std::string kCreate = R"({"type":"session_create","payload":{"name":"no"}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFrameTest,
    ::testing::Values(
        FrameCase{"Rsv2", MakeFrame(0x20 | standin::kOpText, kCreate), 1002},
        FrameCase{"Rsv3", MakeFrame(0x10 | standin::kOpText, kCreate), 1002},
        FrameCase{"ReservedDataOpcode", MakeFrame(0x3, kCreate), 1002},
        FrameCase{"ReservedControlOpcode", MakeFrame(0xB, ""), 1002},
        FrameCase{"MaskedByTheServer",
                  standin::MakeMaskedFrame(standin::kOpText, kCreate, {1, 2, 3, 4}), 1002},
        FrameCase{"FragmentedPing", MakeFrame(standin::kOpPing, "p", false), 1002},
        FrameCase{"PingOver125Bytes", MakeFrame(standin::kOpPing, std::string(126, 'p')), 1002},
        FrameCase{"ContinuationWithoutStart", MakeFrame(standin::kOpContinuation, kCreate), 1002},
        FrameCase{"NewMessageBeforeTheLastEnded",
                  MakeFrame(standin::kOpText, kCreate.substr(0, 10), false) +
                      MakeFrame(standin::kOpText, kCreate),
                  1002},
        FrameCase{"CloseOfOneByte", MakeFrame(standin::kOpClose, "\x03"), 1002},
        FrameCase{"CloseWithCode1005",
                  MakeFrame(standin::kOpClose, standin::MakeClosePayload(1005)), 1002},
        FrameCase{"CloseWithCode999", MakeFrame(standin::kOpClose, standin::MakeClosePayload(999)),
                  1002},
        // The length must be written in the fewest bytes; a 64-bit length with the top bit set
        // reads as one far over the limit.
        FrameCase{"LengthNotMinimal", header({0x81, 126, 0x00, 0x02}) + "{}", 1002},
        FrameCase{"LengthWithTopBit", header({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 2}) + "{}", 1009},
        // Text must be UTF-8: a text message that is not is refused with 1007 (a binary one need
        // not be, see below); a close reason that is not is a protocol error.
        FrameCase{"TextNotUtf8",
                  MakeFrame(standin::kOpText,
                            "{\"type\":\"session_create\",\"payload\":"
                            "{\"name\":\"n\xff\"}}"),
                  1007},
        FrameCase{"CloseReasonNotUtf8",
                  MakeFrame(standin::kOpClose, standin::MakeClosePayload(1000, "bye\xff")), 1002},
        // Over the limit only when the fragments are put together.
        FrameCase{"FragmentsOverTheLimit",
                  MakeFrame(standin::kOpText, std::string(40000, ' '), false) +
                      MakeFrame(standin::kOpContinuation, std::string(25537, ' ')),
                  1009},
        FrameCase{"BinaryOverTheLimit", MakeFrame(standin::kOpBinary, std::string(65537, ' ')),
                  1009}),
    [](const auto& info) { return info.param.label; });

// ---- text that is not a message ----

TEST_F(InputTest, TextThatIsNotAMessageIsLoggedAndSkipped) {
  struct Case {
    std::string text;
    std::string logged;  // after "Invalid message: "
  };
  std::string deep = R"({"type":"session_create","payload":)";
  deep += std::string(20000, '[') + std::string(20000, ']') + "}";
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"not json", "syntax error at offset 0"},
      {R"({"type":"session_create","payload":{"name":"no"})", "unexpected end of JSON input"},
      {R"({"type":"session_create","payload":{"name":"no"}} {})", "extra data at offset 50"},
      {R"([{"type":"session_create","payload":{"name":"no"}}])",
       "message is an array, not an object"},
      {R"({"type":["session_create"],"payload":{"name":"no"}})", "type is an array, not a string"},
      {R"({"type":5,"payload":{"name":"no"}})", "type is an integer, not a string"},
      // A byte order mark is not JSON.
      {"\xef\xbb\xbf" + kCreate, "syntax error at offset 0"},
      {R"({"type":"session_create","payload":{"name":"n)" + std::string(1, '\0') + R"("}})",
       "syntax error at offset 45"},
      {R"({'type':'session_create'})", "syntax error at offset 1"},
      {deep, "too deep at offset 66"},
  };
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Send(c.text);
    EXPECT_EQ(Settle(), (Effects{{}, {"Invalid message: " + c.logged}, ""}));
  }
  EXPECT_EQ(tmux_.SessionNames(), std::vector<std::string>{});
  Send(createMessage("after"));
  EXPECT_EQ(Settle(), (Effects{{listOf("after")}, {}, ""}));
  EXPECT_EQ(relay_.Connections(), 1u);
}

// ---- unusual but valid ----

TEST_F(InputTest, UnusualButValidMessagesAreHandled) {
  std::string atLimit = R"({"type":"session_create","payload":{"name":"limit","pad":"")";
  atLimit.insert(atLimit.size() - 1, 65536 - atLimit.size() - 2, 'x');
  atLimit += "}}";
  ASSERT_EQ(atLimit.size(), 65536u);

  struct Case {
    std::string name;            // of the session the message makes
    std::function<void()> send;  // sends the message
  };
  const std::string split = createMessage("split");
  const std::vector<Case> cases = {
      {"binary", [&] { SendBinary(createMessage("binary")); }},
      {"limit", [&] { Send(atLimit); }},
      // A ping between the fragments of one message is answered and changes nothing.
      {"split",
       [&] {
         ASSERT_TRUE(
             conn_->SendRaw(MakeFrame(standin::kOpText, split.substr(0, 9), false) +
                            MakeFrame(standin::kOpPing, "mid") +
                            MakeFrame(standin::kOpContinuation, split.substr(9, 20), false) +
                            MakeFrame(standin::kOpContinuation, split.substr(29))));
         EXPECT_EQ(conn_->NextPong(5s), "mid");
       }},
      {"spaced",
       [&] {
         Send(
             " \n\t{ \"payload\" : { \"name\" : \"spaced\" } ,\r\n \"type\" : \"session_create\" "
             "}\n");
       }},
      {"folded", [&] { Send(R"({"TYPE":"session_create","PayLoad":{"NAME":"folded"}})"); }},
      {"last",
       [&] { Send(R"({"type":"session_create","payload":{"name":"first","name":"last"}})"); }},
      {"escaped",
       [&] { Send(R"({"type":"session_\u0063reate","payload":{"n\u0061me":"\u0065scaped"}})"); }},
  };
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_EQ(Settle(), (Effects{{listOf(c.name)}, {}, ""}));
    Send(Encode(protocol::TypeSessionClose, protocol::SessionClosePayload{c.name}));
    EXPECT_EQ(Settle(), (Effects{{"session_list {\"sessions\":null}"}, {}, ""}));
  }
  EXPECT_EQ(relay_.Connections(), 1u);
}

}  // namespace
}  // namespace input
