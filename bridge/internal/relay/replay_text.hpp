// The replay's captures as a terminal that was just reset takes them.
//
// tmux capture-pane ends each line with a bare line feed, which moves a terminal down without
// returning it to the first column. The history is sent with CR LF, followed by as many more
// line feeds as the screen has rows, so that every captured line has scrolled into the page's
// own history and the screen below it is empty when the client draws; the screen is drawn from
// the top left corner, its last line without a line feed, so that nothing scrolls.
//
// The first message of a replay begins with a full reset (RIS, ESC c), so that a replay is whole
// even when it arrives after the page's reset for a later one (a replay asked for while another
// was still on its way): whatever came before it is cleared where the replay's own bytes begin.
// tmux never passes a program's RIS on to a client, so only a replay carries one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// capture: capture-pane -p output of the history; rows: the terminal's height.
std::string ReplayHistory(std::string_view capture, int64_t rows);

// capture: capture-pane -p output of the screen; first: it begins the replay (no history).
std::string ReplayScreen(std::string_view capture, bool first = false);

// How many rows a screen capture has.
int64_t CapturedRows(std::string_view capture);

}  // namespace relay
