// The replay's captures fed to a real terminal emulator (libvterm), just reset as the page's is
// before a replay: every history line scrolls into the terminal's history, in order and once, and
// the screen shows the captured screen, whatever the history's length against the screen's.
#include "relay/replay_text.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <vector>

namespace relay {
namespace {

constexpr int kCols = 40;

std::string cellsText(int cols, const VTermScreenCell* cells) {
  std::string line;
  for (int i = 0; i < cols; ++i) {
    uint32_t c = cells[i].chars[0];
    line.push_back(c == 0 ? ' ' : static_cast<char>(c));
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

class Terminal {
 public:
  explicit Terminal(int rows) : rows_(rows), vt_(vterm_new(rows, kCols), vterm_free) {
    vterm_set_utf8(vt_.get(), 1);
    screen_ = vterm_obtain_screen(vt_.get());
    callbacks_.sb_pushline = [](int cols, const VTermScreenCell* cells, void* self) {
      static_cast<Terminal*>(self)->history_.push_back(cellsText(cols, cells));
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  void Feed(const std::string& bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
  const std::vector<std::string>& History() const { return history_; }
  std::vector<std::string> Screen() const {
    std::vector<std::string> lines;
    for (int row = 0; row < rows_; ++row) {
      std::vector<VTermScreenCell> cells(kCols);
      for (int col = 0; col < kCols; ++col) {
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cells[static_cast<size_t>(col)]);
      }
      lines.push_back(cellsText(kCols, cells.data()));
    }
    return lines;
  }

 private:
  int rows_;
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::vector<std::string> history_;
};

// capture-pane's form: each line ended by a line feed.
std::string capture(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

TEST(ReplayText, HistoryScrollsUpWholeAndTheScreenIsDrawnBelowIt) {
  struct Case {
    const char* what;
    int rows;
    std::vector<std::string> history;
  };
  const Case cases[] = {
      {"shorter than the screen", 10, numbered("h", 3)},
      {"as long as the screen", 10, numbered("h", 10)},
      {"far longer", 10, numbered("h", 250)},
      {"one line", 5, {"only"}},
      {"blank lines kept", 6, {"a", "", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> screen = numbered("s", c.rows);
    screen.back() = "$ ";  // a prompt on the last row, as a shell leaves it
    Terminal term(c.rows);
    term.Feed(ReplayHistory(capture(c.history), c.rows));
    EXPECT_EQ(term.History(), c.history);
    for (const auto& line : term.Screen()) EXPECT_EQ(line, "") << "the screen is not empty";
    term.Feed(ReplayScreen(capture(screen)));
    EXPECT_EQ(term.History(), c.history) << "the screen pushed lines into the history";
    screen.back() = "$";
    EXPECT_EQ(term.Screen(), screen);
  }
}

// A replay that arrives after the page's reset for a later one, behind the end of an earlier
// replay: it still leaves exactly its own history and screen.
TEST(ReplayText, AReplayClearsWhatCameBeforeIt) {
  const int rows = 6;
  Terminal term(rows);
  term.Feed(ReplayHistory(capture(numbered("old", 20)), rows));
  term.Feed(ReplayScreen(capture(numbered("oldscreen", rows))));
  const std::vector<std::string> history = numbered("h", 12);
  std::vector<std::string> screen = numbered("s", rows);
  Terminal fresh(rows);
  for (Terminal* t : {&term, &fresh}) {
    t->Feed(ReplayHistory(capture(history), rows));
    t->Feed(ReplayScreen(capture(screen)));
  }
  EXPECT_EQ(term.Screen(), screen);
  EXPECT_EQ(term.Screen(), fresh.Screen());
  // libvterm's reset keeps what its history callback was given; the page's terminal (xterm.js)
  // clears its history on a full reset. What counts here is that nothing of the old replay is
  // pushed after the reset.
  const auto& pushed = term.History();
  ASSERT_GE(pushed.size(), history.size());
  EXPECT_EQ(
      std::vector<std::string>(pushed.end() - static_cast<long>(history.size()), pushed.end()),
      history);

  Terminal screenOnly(rows);
  screenOnly.Feed(ReplayHistory(capture(numbered("old", 3)), rows));
  screenOnly.Feed(ReplayScreen(capture(screen), true));
  EXPECT_EQ(screenOnly.Screen(), screen);
}

TEST(ReplayText, NoHistoryIsNothingAndTheRowsOfACaptureAreCounted) {
  EXPECT_EQ(ReplayHistory("", 30), "");
  EXPECT_EQ(CapturedRows("a\nb\n\n"), 3);
  EXPECT_EQ(CapturedRows("a\nb"), 2);
  EXPECT_EQ(CapturedRows(""), 0);
}

}  // namespace
}  // namespace relay
