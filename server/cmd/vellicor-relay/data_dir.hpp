// Where the relay keeps its data when -data does not say.
#pragma once

#include <filesystem>

#include "errs/errs.hpp"

namespace relaycli {

// $XDG_STATE_HOME/vellicor-relay when that is an absolute path (the XDG rules ignore a relative
// one), else $HOME/.local/state/vellicor-relay. Either variable may be null.
errs::Result<std::filesystem::path> DefaultDataDir(const char* xdgStateHome, const char* home);

// An existing data folder that others may read, write or enter (an older release, or a mkdir by
// hand, may have left it so) is narrowed to 0700; a missing one is left to be created.
errs::Error NarrowDataDir(const std::filesystem::path& dir);

}  // namespace relaycli
