// The command line's options and commands, turned into one decision.
#include "invocation.hpp"

#include <array>

#include "config/config.hpp"
#include "flags/flags.hpp"

namespace cli {
namespace {

// Turns the arguments into a single Invocation and carries nothing out, so no file is read and
// nothing is printed here. Interpret lets flags::Parse consume the leading options listed in this
// table, then picks the action from the first remaining word. Option errors and -h come back as
// Action::Exit together with the text to print.
constexpr std::array<flags::Option, 3> kOptions{{
    {"server", flags::Kind::String, config::DefaultServerURL, "Server URL"},
    {"token-file", flags::Kind::String, "",
     "Read the machine token from the first line of this file,\n"
     "which only its owner may read (instead of <token>)"},
    {"version", flags::Kind::Switch, "", "Show version"},
}};

Invocation with(Action action, int status) {
  Invocation inv;
  inv.action = action;
  inv.status = status;
  return inv;
}

}  // namespace

Invocation Interpret(std::span<const std::string> args) {
  flags::Parsed parsed = flags::Parse("vellicor", kOptions, args);
  // Tests that a status is present, not its value: -h sets 0 and a bad option sets 2, and both
  // must end here.
  if (parsed.exitStatus) {
    Invocation inv = with(Action::Exit, *parsed.exitStatus);
    inv.err = std::move(parsed.errText);
    return inv;
  }
  // -version wins over any command that follows it.
  if (parsed.Switch("version")) return with(Action::PrintVersion, 0);
  if (parsed.args.empty()) return with(Action::PrintUsage, 1);

  // Command words are matched exactly; anything after the command is its own business.
  const std::string& command = parsed.args[0];
  if (command == "connect" || command == "install-service") {
    bool connect = command == "connect";
    Invocation inv = with(connect ? Action::Connect : Action::InstallService, 0);
    inv.serverURL = parsed.String("server");
    inv.tokenFile = parsed.String("token-file");
    bool tokenArg = parsed.args.size() >= 2;
    if (!tokenArg && inv.tokenFile.empty()) {
      return with(connect ? Action::ConnectUsage : Action::InstallUsage, 1);
    }
    if (tokenArg && !inv.tokenFile.empty()) {
      Invocation both = with(Action::Exit, 1);
      both.err = "Give the token either as an argument or with -token-file, not both\n";
      return both;
    }
    if (tokenArg) {
      inv.token = parsed.args[1];
      // Counted from the first argument after the program name. For "-server URL connect T",
      // argsStart is 2 and this becomes 3, so Run overwrites argv[4].
      inv.tokenIndex = parsed.argsStart + 1;
    }
    return inv;
  }
  if (command == "uninstall-service") return with(Action::UninstallService, 0);
  return with(Action::PrintUsage, 1);
}

}  // namespace cli
