#include "password_input.hpp"

#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "errs/errno_error.hpp"

namespace relaycli {
namespace {

// The terminal's settings while echo is off, for the signal handler to put back. A signal
// handler can reach nothing else.
int gTermFd = -1;
struct termios gSaved;

extern "C" void restoreAndRaise(int sig) {
  if (gTermFd >= 0) tcsetattr(gTermFd, TCSANOW, &gSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

errs::Result<std::string> readLine(int fd) {
  std::string line;
  bool sawAny = false;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::ErrnoError("read the password", errno);
    if (n == 0) break;
    sawAny = true;
    if (c == '\n') break;
    if (line.size() == kMaxPasswordBytes) {
      OPENSSL_cleanse(line.data(), line.size());
      return errs::Error::New("the password is longer than " + std::to_string(kMaxPasswordBytes) +
                              " bytes");
    }
    line += c;
  }
  if (!sawAny) return errs::Error::New("no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

errs::Result<std::string> ReadPassword(int fd, int promptFd) {
  struct termios saved;
  if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return readLine(fd);

  gSaved = saved;
  gTermFd = fd;
  std::array<int, 3> sigs{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old{};
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    struct sigaction sa {};
    sa.sa_handler = restoreAndRaise;
    sigemptyset(&sa.sa_mask);
    sigaction(sigs[i], &sa, &old[i]);
  }
  struct termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;  // the line feed typed at the end still shows
  tcsetattr(fd, TCSAFLUSH, &quiet);
  // Echo is off before the prompt shows, so that nothing typed after it is echoed or flushed.
  writeText(promptFd, "Password: ");

  auto line = readLine(fd);

  tcsetattr(fd, TCSANOW, &saved);
  gTermFd = -1;
  for (std::size_t i = 0; i < sigs.size(); ++i) sigaction(sigs[i], &old[i], nullptr);
  return line;
}

}  // namespace relaycli
