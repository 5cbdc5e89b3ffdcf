// Ten thousand messages in one burst, written to the connection in one go: every one is handled,
// in the order sent, and the connection stays and keeps answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "input_fixture.hpp"
#include "support/standin/frame.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/wait.hpp"

namespace input {
namespace {

using support::WaitUntil;

constexpr int kBurst = 10000;

std::string frame(const std::string& text) {
  return standin::MakeFrame(standin::kOpText, text);
}

// Where two texts first differ, for a failure message that does not print 50 KB.
std::string firstDifference(const std::string& got, const std::string& want) {
  auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const size_t at = diff.first - got.begin();
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; first difference at " + std::to_string(at) + ": \"" + got.substr(at, 40) +
         "\" instead of \"" + want.substr(at, 40) + "\"";
}

TEST_F(InputTest, TenThousandInputsReachTheTerminalWholeAndInOrder) {
  support::TempDir dir;
  const std::string typed = dir.Path() + "/typed";
  NewRecorder("tmb-cat", typed);
  Connect();
  AttachReady("cat");
  EXPECT_EQ(Settle(), Effects{});

  // Keystrokes of varying length, each telling its place.
  std::string burst;
  std::string want;
  for (int i = 0; i < kBurst; ++i) {
    const std::string data = std::to_string(i) + (i % 10 == 9 ? "\n" : ",");
    want += data;
    burst += frame(Encode(protocol::TypeInput, protocol::InputPayload{"cat", data}));
  }
  ASSERT_TRUE(conn_->SendRaw(burst));

  EXPECT_TRUE(WaitUntil([&] { return ReadFile(typed).size() >= want.size(); }, 60s))
      << ReadFile(typed).size() << " of " << want.size() << " bytes";
  const std::string got = ReadFile(typed);
  EXPECT_TRUE(got == want) << firstDifference(got, want);

  Send(Encode(protocol::TypeSessionCreate, protocol::SessionCreatePayload{"after", ""}));
  EXPECT_EQ(Settle(), (Effects{{R"(session_list {"sessions":[{"name":"after","window":"0"},)"
                                R"({"name":"cat","window":"0"}]})"},
                               {},
                               ""}));
  EXPECT_EQ(relay_.Connections(), 1u);
  EXPECT_FALSE(Returned(0ms));
}

TEST_F(InputTest, TenThousandMixedMessagesAreHandledInOrder) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  AttachReady("w");
  EXPECT_EQ(Settle(), Effects{});

  // In turn: a registration, text that is not JSON, a type nobody knows, and a resize.
  std::string burst;
  std::string console;
  int invalid = 0;
  std::string lastSize;
  for (int i = 0; i < kBurst; ++i) {
    switch (i % 4) {
      case 0:
        burst += frame(Encode(protocol::TypeBridgeReady,
                              protocol::BridgeReadyPayload{"m", std::to_string(i)}));
        console += "Registered as: " + std::to_string(i) + "\n";
        break;
      case 1:
        burst += frame("not json " + std::to_string(i));
        ++invalid;
        break;
      case 2:
        burst += frame(Raw("no_such_type", R"({"session":"w","data":"WA=="})"));
        break;
      default: {
        const int cols = 50 + i % 50;
        const int rows = 20 + i % 10;
        burst += frame(Encode(protocol::TypeResize, protocol::ResizePayload{"w", cols, rows}));
        lastSize = std::to_string(cols) + "x" + std::to_string(rows);
      }
    }
  }
  ASSERT_TRUE(conn_->SendRaw(burst));

  ASSERT_TRUE(logs_.WaitOut("Registered as: " + std::to_string(kBurst - 4) + "\n", 60s));
  Effects e = Settle();
  EXPECT_TRUE(e.console == console) << firstDifference(e.console, console);
  EXPECT_EQ(e.sent, std::vector<std::string>{});
  EXPECT_EQ(
      std::count(e.logged.begin(), e.logged.end(), "Invalid message: syntax error at offset 0"),
      invalid);
  EXPECT_EQ(e.logged.size(), static_cast<size_t>(invalid));
  // The last resize is the one that stays.
  auto client = WaitClient("tmb-w");
  ASSERT_TRUE(client);
  EXPECT_EQ(KernelSize(client->tty), lastSize);
  EXPECT_TRUE(WaitUntil([&] {
    auto now = ClientsOf("tmb-w");
    return now.size() == 1 && now[0].size == lastSize;
  }));
  EXPECT_EQ(relay_.Connections(), 1u);
}

}  // namespace
}  // namespace input
