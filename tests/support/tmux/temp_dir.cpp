// Temporary folders for tests.
#include "support/tmux/temp_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace support {

TempDir::TempDir() {
  // Directly under /tmp whatever TMPDIR says: a tmux server's socket inside must stay well within
  // the 107 bytes a Unix socket name may have.
  std::string templ = "/tmp/vellicor-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = std::move(templ);
}

TempDir::~TempDir() {
  // A process that is just ending (a killed tmux server, say) may still be removing files while
  // the folder is walked; try a few times rather than leave the folder behind.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec && !std::filesystem::exists(path_, ec)) return;
    ::usleep(50 * 1000);
  }
}

}  // namespace support
