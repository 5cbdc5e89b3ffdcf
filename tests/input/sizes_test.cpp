// Terminal sizes from the relay that are zero, negative or beyond 16 bits: attaching puts the
// default in place of a size that is not positive; resizing passes every size on unchecked, and
// the terminal keeps the low 16 bits of each. What the kernel holds is read from the tmux
// client's own terminal; what tmux makes of it from tmux.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "input_fixture.hpp"
#include "support/tmux/wait.hpp"
#include "tmux/process.hpp"

namespace input {
namespace {

using support::WaitUntil;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct SizeCase {
  int64_t cols, rows;
  std::string kernel;  // the terminal's size as the kernel holds it, COLSxROWS
  std::string tmux;    // the client's size as tmux sees it
};

std::string label(const SizeCase& c) {
  return std::to_string(c.cols) + " by " + std::to_string(c.rows);
}

TEST_F(InputTest, ResizeKeepsTheLow16BitsOfEachCount) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  Connect();
  AttachReady("w");
  auto client = WaitClient("tmb-w");
  ASSERT_TRUE(client);
  ASSERT_EQ(KernelSize(client->tty), "80x24");

  // tmux reads a count of 0 as 80 columns or 24 rows.
  const std::vector<SizeCase> cases = {
      {100, 40, "100x40", "100x40"},        {0, 0, "0x0", "80x24"}, {0, 40, "0x40", "80x40"},
      {65616, 65560, "80x24", "80x24"},      // 65,536 more than 80 by 24
      {-65456, 30, "80x30", "80x30"},        // -65,456 is 80 in 16 bits
      {90, -65511, "90x25", "90x25"},        // -65,511 is 25 in 16 bits
      {4294967396, 50, "100x50", "100x50"},  // 2^32 + 100
      {kMin, 24, "0x24", "80x24"},           // low 16 bits all 0
      {-1, 24, "10000x24", "10000x24"},      // 65,535 in 16 bits, capped at tmux's largest
      {81, 25, "81x25", "81x25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c));
    Send(Encode(protocol::TypeResize, protocol::ResizePayload{"w", c.cols, c.rows}));
    EXPECT_EQ(Settle(), Effects{});
    EXPECT_EQ(KernelSize(client->tty), c.kernel);
    EXPECT_TRUE(WaitUntil([&] {
      auto now = ClientsOf("tmb-w");
      return now.size() == 1 && now[0].size == c.tmux;
    })) << ::testing::PrintToString(ClientsOf("tmb-w").size());
  }
  // The same client throughout: no size ended it.
  auto last = WaitClient("tmb-w");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tty, client->tty);
  EXPECT_EQ(relay_.Connections(), 1u);
}

TEST_F(InputTest, AttachPutsTheDefaultInPlaceOfSizesThatAreNotPositive) {
  struct Case {
    std::string name;
    SizeCase size;
  };
  const std::vector<Case> cases = {
      {"neg", {-1, -1, "120x30", "120x30"}},      {"min", {kMin, 40, "120x40", "120x40"}},
      {"zero", {-5, 0, "120x30", "120x30"}},      {"wrap", {65616, 65560, "80x24", "80x24"}},
      {"wrapzero", {65536, 24, "0x24", "80x24"}}, {"wide", {4294967396, 50, "100x50", "100x50"}},
  };
  for (const auto& c : cases) ASSERT_FALSE(tmux_.NewSession("tmb-" + c.name));
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + label(c.size));
    Send(Encode(protocol::TypeAttach,
                protocol::AttachPayload{"m", c.name, c.size.cols, c.size.rows}));
    EXPECT_EQ(Settle(), Effects{});
    auto client = WaitClient("tmb-" + c.name);
    ASSERT_TRUE(client);
    EXPECT_EQ(KernelSize(client->tty), c.size.kernel);
    EXPECT_TRUE(WaitUntil([&] {
      auto now = ClientsOf("tmb-" + c.name);
      return now.size() == 1 && now[0].size == c.size.tmux;
    }));
  }

  // Attached already: only a size with both counts positive resizes, low 16 bits again.
  auto client = WaitClient("tmb-wrap");
  ASSERT_TRUE(client);
  const std::vector<SizeCase> again = {
      {-1, 40, "80x24", "80x24"},
      {65616, 40, "80x40", "80x40"},
      {40, 65536, "40x0", "40x24"},
  };
  for (const auto& c : again) {
    SCOPED_TRACE("again " + label(c));
    Send(Encode(protocol::TypeAttach, protocol::AttachPayload{"m", "wrap", c.cols, c.rows}));
    EXPECT_EQ(Settle(), Effects{});
    EXPECT_EQ(KernelSize(client->tty), c.kernel);
    EXPECT_TRUE(WaitUntil([&] {
      auto now = ClientsOf("tmb-wrap");
      return now.size() == 1 && now[0].size == c.tmux;
    }));
  }
  EXPECT_EQ(Clients().size(), cases.size());
  EXPECT_EQ(relay_.Connections(), 1u);
}

// A tmux client of 65,535 by 65,535 (or already 20,000 by 20,000) would make the tmux server draw
// for minutes, answering no command of any session on the machine meanwhile; the bridge caps each
// count at tmux's largest window.
TEST_F(InputTest, AHugeTerminalLeavesTmuxResponsive) {
  ASSERT_FALSE(tmux_.NewSession("tmb-w"));
  auto pid = tmux_.TmuxOutput({"display-message", "-p", "#{pid}"});
  ASSERT_TRUE(pid);
  const pid_t server = std::stoi(*pid);
  Connect();
  AttachReady("w");

  Send(Encode(protocol::TypeResize, protocol::ResizePayload{"w", -1, -1}));
  // A tmux command of its own, given ten seconds to answer.
  EXPECT_FALSE(tmux::Run(std::vector<std::string>{"timeout", "10", "tmux", "list-sessions"}))
      << "the tmux server stopped answering";
  // The server this test started may still be drawing: end it by its id, or its fixture's
  // kill-server would wait for it.
  ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace input
