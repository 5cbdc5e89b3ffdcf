// Installing and removing the bridge's systemd user service.
#include "service_command.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "logging/logging.hpp"
#include "relay/endpoint.hpp"
#include "service/files.hpp"
#include "service/systemctl.hpp"
#include "service/unit.hpp"
#include "tmux/look_path.hpp"

namespace cli {
namespace {

// Installs and removes a systemd user service that runs this same binary. InstallService finishes
// its checks of the URL, tmux, the locations and the unit text before its first write, then stores
// the token, then the unit, and only then calls systemctl. UninstallService stops the service
// before it deletes the files. Both report their progress as they go and return 0 or 1 as the exit
// status.
const std::string kUnit(service::UnitName);

// The running program's own absolute path, as the kernel knows it.
std::string ownBinary() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating null, so the returned length bounds the string.
  return std::string(buf, static_cast<std::size_t>(n));
}

// A word the shell reads back unchanged: bare when it is plain, else in single quotes.
std::string shellWord(std::string_view word) {
  // An empty word does not count as plain: left bare it would vanish from the command, so it
  // becomes ''.
  bool plain = !word.empty() && word.find_first_not_of(
                                    "abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-_./:=@+,") == std::string::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes them, adds an
      // escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The options come before "connect" because option parsing stops at the first word that is not an
// option. Naming the token file keeps the token itself off the command line.
std::string handCommand(const service::UnitSettings& s) {
  return "  " + shellWord(s.binary) + " -server " + shellWord(s.serverURL) + " -token-file " +
         shellWord(s.tokenFile) + " connect\n";
}

int fail(std::string_view what) {
  logging::Log(what);
  return 1;
}

}  // namespace

int InstallService(const std::string& serverURL, const std::string& token) {
  // A unit that could never dial is refused before anything is written.
  auto endpoint = relay::BuildEndpoint(serverURL, token);
  // An Error that tests true means failure. CheckDialable runs only on an endpoint that could be
  // built; otherwise the build error is carried on.
  errs::Error urlErr = endpoint ? relay::CheckDialable(*endpoint) : endpoint.error();
  if (urlErr) return fail("Invalid server URL " + serverURL + ": " + urlErr.Text());

  // The service finds tmux on the PATH it is given, which must therefore hold it.
  auto tmuxPath = tmux::LookPath("tmux");
  if (!tmuxPath)
    return fail("Failed to initialize tmux: tmux not found: " + tmuxPath.error().Text());
  std::string tmuxAbs = *tmuxPath;
  // With a null buffer realpath allocates its result, which must be freed here. If it fails, the
  // path LookPath found is kept.
  if (char* real = ::realpath(tmuxAbs.c_str(), nullptr)) {
    tmuxAbs = real;
    std::free(real);
  }

  auto loc = service::UserLocations();
  if (!loc) return fail("Failed to install the service: " + loc.error().Text());
  const char* path = std::getenv("PATH");
  service::UnitSettings settings{ownBinary(), serverURL, loc->tokenFile,
                                 service::ServicePath(path ? path : "", tmuxAbs)};
  auto unit = service::UnitText(settings);
  if (!unit) return fail("Failed to install the service: " + unit.error().Text());

  errs::Error err = service::MakeDir(loc->tokenDir, 0700);
  // Mode 0600 is also a condition for reading the token back: ReadTokenFile refuses a file with
  // any group or other permission bits.
  if (!err) err = service::WriteFileAtomically(loc->tokenFile, token + "\n", 0600);
  if (err) return fail("Failed to write the token: " + err.Text());
  logging::Out("Wrote the token to " + loc->tokenFile + " (readable by you only)\n");

  struct stat st {};
  // Must be looked up before the unit is written, since afterwards the file would exist on a first
  // install too.
  bool replacing = ::stat(loc->unitFile.c_str(), &st) == 0;
  err = service::MakeDir(loc->unitDir, 0755);
  if (!err) err = service::WriteFileAtomically(loc->unitFile, *unit, 0644);
  if (err) return fail("Failed to write the unit: " + err.Text());
  logging::Out("Wrote the unit to " + loc->unitFile + "\n");

  // systemd has to reload its unit files before it can enable the one just written. Each later
  // step is skipped once one has failed.
  err = service::Systemctl({"daemon-reload"});
  if (!err) err = service::Systemctl({"enable", "--now", kUnit});
  // A service that was already running carries on with the old token and unit until restarted.
  if (!err && replacing) err = service::Systemctl({"restart", kUnit});
  if (err) {
    logging::Log("Failed to start the service: " + err.Text());
    logging::Out("The files are in place. Start the bridge by hand with:\n" +
                 handCommand(settings));
    return 1;
  }

  logging::Out(std::string(replacing ? "Restarted " : "Enabled and started ") + kUnit +
               ".\n"
               "  Status: systemctl --user status vellicor\n"
               "  Logs:   journalctl --user -u vellicor -f\n"
               "It runs while you are logged in. To start it at boot and keep it running after "
               "you log out, run once:\n"
               "  loginctl enable-linger\n");
  return 0;
}

int UninstallService() {
  auto loc = service::UserLocations();
  if (!loc) return fail("Failed to remove the service: " + loc.error().Text());

  struct stat st {};
  int status = 0;
  if (::stat(loc->unitFile.c_str(), &st) == 0) {
    // A failed stop is remembered in the status, but the files are still removed below.
    if (auto err = service::Systemctl({"disable", "--now", kUnit})) {
      logging::Log("Failed to stop the service: " + err.Text());
      logging::Out("Stop any bridge it left running by hand.\n");
      status = 1;
    } else {
      logging::Out("Stopped and disabled " + kUnit + ".\n");
    }
  }

  bool removedAny = false;
  for (const std::string& file : {loc->unitFile, loc->tokenFile}) {
    // An error does not end the loop, so a unit that cannot be removed does not keep the token
    // file from being deleted.
    auto removed = service::RemoveFile(file);
    if (!removed) {
      logging::Log("Failed to remove " + removed.error().Text());
      status = 1;
    } else if (*removed) {
      logging::Out("Removed " + file + "\n");
      removedAny = true;
    }
  }
  // Requires status 0 as well, so that a failed stop or removal is not reported as a service that
  // was never installed.
  if (!removedAny && status == 0) {
    logging::Out(kUnit + " is not installed.\n");
    return 0;
  }
  // The manager forgets the removed unit; a failure here changes nothing that was done.
  if (removedAny) service::Systemctl({"daemon-reload"});
  return status;
}

}  // namespace cli
