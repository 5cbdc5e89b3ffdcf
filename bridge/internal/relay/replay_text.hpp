// The replay's captures as a terminal that was just reset takes them.
//
// tmux capture-pane ends each line with a bare line feed, which moves a terminal down without
// returning it to the first column. The history is sent with CR LF, followed by as many more
// line feeds as the screen has rows, so that every captured line has scrolled into the page's
// own history and the screen below it is empty when the client draws; the screen is drawn from
// the top left corner, its last line without a line feed, so that nothing scrolls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// capture: capture-pane -p output of the history; rows: the terminal's height.
std::string ReplayHistory(std::string_view capture, int64_t rows);

// capture: capture-pane -p output of the screen.
std::string ReplayScreen(std::string_view capture);

// How many rows a screen capture has.
int64_t CapturedRows(std::string_view capture);

}  // namespace relay
