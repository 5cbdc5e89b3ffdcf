// The systemd user unit that keeps the bridge running, as text.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace service {

// The unit's name, as systemctl and journalctl know it.
inline constexpr std::string_view UnitName = "vellicor.service";

// What the unit runs: `binary` -server `serverURL` -token-file `tokenFile` connect, with PATH
// set to `path`.
struct UnitSettings {
  std::string binary;  // absolute
  std::string serverURL;
  std::string tokenFile;  // absolute
  std::string path;
};

// The unit file's text. Every value is quoted so that systemd hands it over unchanged (no word
// splitting, no specifier or variable expansion); a value holding a control character cannot be
// written safely and is refused, as is a binary or token file that is not an absolute path.
errs::Result<std::string> UnitText(const UnitSettings& settings);

// The PATH for the unit: the absolute folders of `currentPath` in order, without repeats, with
// the folder of `tmuxPath` (the tmux found on it) first when it is not among them. Relative
// entries are dropped: a service's working folder is not the caller's.
std::string ServicePath(std::string_view currentPath, std::string_view tmuxPath);

}  // namespace service
