// The command line's options and commands, turned into one decision.
#include "invocation.hpp"

#include <array>

#include "config/config.hpp"
#include "flags.hpp"

namespace cli {
namespace {

constexpr std::array<flags::Option, 2> kOptions{{
    {"server", flags::Kind::String, config::DefaultServerURL, "Server URL"},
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
  if (command == "connect") {
    if (parsed.args.size() < 2) return with(Action::ConnectUsage, 1);
    Invocation inv = with(Action::Connect, 0);
    inv.serverURL = parsed.String("server");
    inv.token = parsed.args[1];
    inv.tokenIndex = parsed.argsStart + 1;
    return inv;
  }
  if (command == "install-service") return with(Action::InstallService, 0);
  return with(Action::PrintUsage, 1);
}

}  // namespace cli
