// The program's top level: acts on the decision taken from the command line.
#include "app.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/token_file.hpp"
#include "invocation.hpp"
#include "logging/logging.hpp"
#include "relay/client.hpp"
#include "service_command.hpp"
#include "signals.hpp"
#include "texts.hpp"
#include "tmux/manager.hpp"

namespace cli {
namespace {

// Option errors and -h go to standard error as they are, without a time stamp.
void writeErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Overwrites an argument in place; /proc/<pid>/cmdline reads this very memory.
void scrubArg(char* arg) {
  std::memset(arg, 'x', std::strlen(arg));
}

}  // namespace

void printUsage() {
  logging::Out(UsageText());
}

int runConnect(const std::string& serverURL, const std::string& token) {
  config::Config cfg{serverURL, token};

  auto manager = tmux::NewManager();
  if (!manager) {
    logging::Log("Failed to initialize tmux: " + manager.error().Text());
    return 1;
  }

  logging::Out(
      BannerText(cfg.ServerURL, manager->ListSessions().value_or(std::vector<std::string>{})));

  auto client = relay::NewClient(std::move(cfg), std::move(*manager));
  logging::Out("Connecting to server...\n");
  client->ConnectAndRun();
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Invocation inv = Interpret(args);

  switch (inv.action) {
    case Action::Exit:
      writeErr(inv.err);
      return inv.status;
    case Action::PrintVersion:
      logging::Out(VersionText());
      return 0;
    case Action::PrintUsage:
      printUsage();
      return 1;
    case Action::ConnectUsage:
      logging::Out(ConnectUsageText());
      return 1;
    case Action::InstallUsage:
      logging::Out(InstallUsageText());
      return 1;
    case Action::UninstallService:
      return UninstallService();
    case Action::Connect:
      // From here on a signal ends the bridge at once, even while tmux keeps it waiting.
      ExitOnStopSignals();
      break;
    case Action::InstallService:
      break;
  }

  std::string token;
  if (!inv.tokenFile.empty()) {
    auto read = config::ReadTokenFile(inv.tokenFile);
    if (!read) {
      logging::Log("Failed to read the token: " + read.error().Text());
      return 1;
    }
    token = std::move(*read);
  } else {
    // The token now lives only in our own memory; remove it from the visible command line
    // before anything slow happens. Other users may still have seen it there: a token file
    // avoids that.
    token = std::move(inv.token);
    scrubArg(argv[1 + inv.tokenIndex]);
  }
  if (inv.action == Action::InstallService) return InstallService(inv.serverURL, token);
  return runConnect(inv.serverURL, token);
}

}  // namespace cli
