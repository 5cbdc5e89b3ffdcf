// Service file locations and careful writes.
#include "service/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "errs/errno_error.hpp"
#include "sys/unique_fd.hpp"

namespace service {
namespace {

// An empty result means no home was found. A HOME that is empty or relative counts as unset, and
// the lookup then goes by the effective uid.
std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 even when the uid has no entry, so `found` must be checked too. The
  // strings of `pw` live in `buf`; returning a std::string copies the path before `buf` goes away.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// One write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes round
// again with the other 6. Empty data makes no call at all.
errs::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::ErrnoError("write", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." are their own parent,
// which is what ends the recursion in MakeDir.
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

errs::Result<Locations> UserLocations() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    std::string home = homeDir();
    if (home.empty()) return errs::Error::New("cannot tell the home folder: HOME is not set");
    config = home + "/.config";
  }
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  Locations loc;
  loc.tokenDir = config + "/vellicor";
  loc.tokenFile = loc.tokenDir + "/token";
  loc.unitDir = config + "/systemd/user";
  loc.unitFile = loc.unitDir + "/vellicor.service";
  return loc;
}

errs::Error MakeDir(const std::string& dir, mode_t mode) {
  std::string parent = parentOf(dir);
  struct stat st {};
  if (parent != dir && ::stat(parent.c_str(), &st) != 0) {
    // Parents are made as the XDG folders are meant to be: private to their owner.
    if (auto err = MakeDir(parent, 0700)) return err;
  }
  // EEXIST is no failure yet: the checks below decide whether what is there will do.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errs::ErrnoError(dir, errno);
  // lstat does not follow a symbolic link, so a link at `dir` itself is refused as not a folder,
  // even when it leads to one. Parents are looked up with stat and may be links.
  if (::lstat(dir.c_str(), &st) != 0) return errs::ErrnoError(dir, errno);
  if (!S_ISDIR(st.st_mode)) return errs::Error::New(dir + ": not a folder");
  if (st.st_uid != ::geteuid()) {
    return errs::Error::New(dir + ": owned by uid " + std::to_string(st.st_uid) +
                            ", not by this user");
  }
  mode_t now = st.st_mode & 07777;
  // With `mode` 0700, a folder found at 0755 has the extra bits 055 and is set to 0700, while one
  // at 0500 has none and stays as it is.
  if ((now & ~mode) != 0 && ::chmod(dir.c_str(), now & mode) != 0) {
    return errs::ErrnoError(dir, errno);
  }
  return {};
}

errs::Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::random_device random;
  std::string temp = path + ".new-" + std::to_string(random());
  // O_EXCL with O_NOFOLLOW: the new file is ours alone, never one somebody placed there first.
  sys::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errs::ErrnoError(temp, errno);
  errs::Error err = writeAll(fd.get(), content);
  // The mode asked for, whatever the umask took away from it.
  if (!err && ::fchmod(fd.get(), mode) != 0) err = errs::ErrnoError(temp, errno);
  // Flushed before the rename, so that after a crash `path` cannot name a file whose content never
  // reached the disk.
  if (!err && ::fsync(fd.get()) != 0) err = errs::ErrnoError(temp, errno);
  // close can still report a write error, so it is checked before the rename. release() hands the
  // descriptor over, which keeps `fd` from closing it a second time.
  if (!err && ::close(fd.release()) != 0) err = errs::ErrnoError(temp, errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errs::ErrnoError(path, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The rename itself is made durable by flushing the folder that holds it.
  sys::UniqueFd dir(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, because the new content already stands at `path`.
  if (dir) ::fsync(dir.get());
  return {};
}

errs::Result<bool> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return errs::ErrnoError(path, errno);
}

}  // namespace service
