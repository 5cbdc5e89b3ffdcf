// Where a user's service files live, and writing them so that no reader sees half a file and no
// other user ever sees the token.
#pragma once

#include <sys/types.h>

#include <string>

#include "errs/errs.hpp"

namespace service {

struct Locations {
  std::string tokenDir;   // ~/.config/vellicor
  std::string tokenFile;  // ~/.config/vellicor/token
  std::string unitDir;    // ~/.config/systemd/user
  std::string unitFile;   // ~/.config/systemd/user/vellicor.service
};

// The user's configuration folder is $XDG_CONFIG_HOME when that is an absolute path, else
// ~/.config, with the home folder from $HOME or, without it, the password database.
errs::Result<Locations> UserLocations();

// Creates `dir` with `mode`, and any missing parents private to the user (as the XDG folders are
// meant to be); a `dir` that was there already loses any permission beyond `mode` and gains none.
// Refused when `dir` is not a folder of this user's.
errs::Error MakeDir(const std::string& dir, mode_t mode);

// Replaces `path` with `content` in one step: a new file with `mode` beside it, flushed to disk,
// then renamed over the old one. On failure the old file is untouched and nothing is left behind.
errs::Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Removes `path`; true when it was there, false when it was not.
errs::Result<bool> RemoveFile(const std::string& path);

}  // namespace service
