// The relay's options and commands. Options come before the command, Go-style; machine add takes
// its -owner before or after the name.
#include "invocation.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "audit_text.hpp"
#include "flags/flags.hpp"
#include "texts.hpp"

namespace relaycli {
namespace {

constexpr std::string_view kProgram = "vellicor-relay";

constexpr std::array<flags::Option, 12> kOptions{{
    {"data", flags::Kind::String, "",
     "Keep the relay's data in this folder\n"
     "(default $XDG_STATE_HOME/vellicor-relay, else ~/.local/state/vellicor-relay)"},
    {"max-conns-per-address", flags::Kind::String, "256",
     "serve: the most connections open at once from one client address"},
    {"metrics-listen", flags::Kind::String, "",
     "serve: answer GET /metrics (Prometheus's text format) on this address and port\n"
     "(default: nowhere)"},
    {"max-sockets-per-user", flags::Kind::String, "32",
     "serve: the most page sockets open at once for one user"},
    {"public-url", flags::Kind::String, "",
     "serve: the address people open, e.g. https://relay.example.org\n"
     "(default http:// or https:// and the -listen address)"},
    {"listen", flags::Kind::String, "127.0.0.1:8080",
     "serve: listen on this address and port (an IP address, [IPv6] or none for all)"},
    {"redis", flags::Kind::String, "",
     "serve: one node of several behind one address, sharing bridges and pages through\n"
     "Redis at redis://HOST:PORT[/DB] (HOST an IP address)"},
    {"tls-cert", flags::Kind::String, "", "serve: the TLS certificate chain (PEM); needs -tls-key"},
    {"tls-key", flags::Kind::String, "", "serve: the TLS key (PEM)"},
    {"trusted-proxy", flags::Kind::List, "",
     "serve: take the client's address from X-Forwarded-For when the connection comes from\n"
     "this address or ADDRESS/PREFIX (IPv4 or IPv6; may be given again)"},
    {"store", flags::Kind::String, "",
     "Keep the accounts in sqlite:PATH or in PostgreSQL, postgres://USER@HOST:PORT/DATABASE\n"
     "(default sqlite: and relay.db in the data folder)"},
    {"version", flags::Kind::Switch, "", "Show version"},
}};

constexpr std::array<flags::Option, 1> kMachineAddOptions{{
    {"owner", flags::Kind::String, "", "The user who owns the machine"},
}};

constexpr std::array<flags::Option, 2> kAuditOptions{{
    {"since", flags::Kind::String, "24h", "Events from this long ago on: 90s, 30m, 24h, 7d"},
    {"user", flags::Kind::String, "", "Only this user's events"},
}};

// The action keeps its default, Exit, which is what makes Run print err and return status.
Invocation exitWith(int status, std::string err) {
  Invocation inv;
  inv.status = status;
  inv.err = std::move(err);
  return inv;
}

// A count option's value: a whole number from 1 to 1,000,000.
std::optional<std::size_t> count(const std::string& value) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1'000'000) {
    return std::nullopt;
  }
  return n;
}

Invocation usage() {
  return exitWith(1, UsageText());
}

Invocation commandUsage(std::string_view line) {
  return exitWith(1,
                  "Usage: " + std::string(kProgram) + " [-data DIR] " + std::string(line) + "\n");
}

Invocation machineAdd(std::span<const std::string> rest) {
  constexpr std::string_view line = "machine add NAME -owner USER";
  std::string name;
  // The two orders are told apart by the first word. "laptop -owner ann" takes the name now and
  // parses the rest; "-owner ann laptop" parses first and finds the name among the words left
  // over.
  bool nameFirst = !rest.empty() && !rest[0].starts_with("-");
  if (nameFirst) {
    name = rest[0];
    rest = rest.subspan(1);
  }
  flags::Parsed parsed = flags::Parse("machine add", kMachineAddOptions, rest);
  if (parsed.exitStatus) return exitWith(*parsed.exitStatus, std::move(parsed.errText));
  std::span<const std::string> left = parsed.args;
  if (!nameFirst && !left.empty()) {
    name = left[0];
    left = left.subspan(1);
  }
  // An empty name given before the options is passed on, since nameFirst is set; a missing name,
  // or an empty one after the options, gets the usage line.
  if (name.empty() && !nameFirst) return commandUsage(line);
  // Words left over at this point are surplus, as in "laptop -owner ann extra". A missing -owner
  // and an empty one are refused alike.
  if (!left.empty() || parsed.String("owner").empty()) return commandUsage(line);
  Invocation inv;
  inv.action = Action::MachineAdd;
  inv.name = std::move(name);
  inv.owner = parsed.String("owner");
  return inv;
}

Invocation audit(std::span<const std::string> rest) {
  flags::Parsed parsed = flags::Parse("audit", kAuditOptions, rest);
  if (parsed.exitStatus) return exitWith(*parsed.exitStatus, std::move(parsed.errText));
  if (!parsed.args.empty()) return commandUsage("audit [-since 24h] [-user NAME]");
  auto since = ParseDuration(parsed.String("since"));
  if (!since) {
    return exitWith(2, "vellicor-relay: -since wants a duration such as 90s, 30m, 24h or 7d\n");
  }
  Invocation inv;
  inv.action = Action::Audit;
  inv.since = *since;
  if (!parsed.String("user").empty()) inv.auditUser = parsed.String("user");
  return inv;
}

}  // namespace

Invocation Interpret(std::span<const std::string> args) {
  flags::Parsed parsed = flags::Parse(kProgram, kOptions, args);
  if (parsed.exitStatus) {
    // -h shows the commands as well as the options.
    // Appended in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) on "\n" + std::string.
    if (*parsed.exitStatus == 0) {
      parsed.errText += '\n';
      parsed.errText += UsageText();
    }
    return exitWith(*parsed.exitStatus, std::move(parsed.errText));
  }
  Invocation inv;
  if (parsed.Switch("version")) {
    inv.action = Action::Version;
    return inv;
  }
  const std::vector<std::string>& a = parsed.args;
  if (a.size() == 1 && a[0] == "serve") {
    inv.action = Action::Serve;
    inv.dataDir = parsed.String("data");
    inv.store = parsed.String("store");
    inv.listen = parsed.String("listen");
    inv.tlsCert = parsed.String("tls-cert");
    inv.tlsKey = parsed.String("tls-key");
    inv.trustedProxies = parsed.List("trusted-proxy");
    inv.redis = parsed.String("redis");
    if (inv.tlsCert.empty() != inv.tlsKey.empty()) {
      return exitWith(2, "vellicor-relay: -tls-cert and -tls-key go together\n");
    }
    inv.publicUrl = parsed.String("public-url");
    inv.metricsListen = parsed.String("metrics-listen");
    for (auto [name, into] : {std::pair{"max-conns-per-address", &inv.maxConnsPerAddress},
                              std::pair{"max-sockets-per-user", &inv.maxSocketsPerUser}}) {
      auto n = count(parsed.String(name));
      if (!n) {
        return exitWith(2, std::string("vellicor-relay: -") + name +
                               " wants a whole number from 1 to 1000000\n");
      }
      *into = *n;
    }
    return inv;
  }
  if (!a.empty() && a[0] == "audit") {
    inv = audit(std::span(a).subspan(1));
    inv.dataDir = parsed.String("data");
    inv.store = parsed.String("store");
    return inv;
  }
  if (a.size() < 2) return usage();
  const std::string& noun = a[0];
  const std::string& verb = a[1];
  std::span<const std::string> rest = std::span(a).subspan(2);

  if (noun == "user") {
    if (verb == "add" || verb == "remove" || verb == "passwd" || verb == "signout") {
      if (rest.size() != 1) return commandUsage("user " + verb + " NAME");
      inv.action = verb == "add"      ? Action::UserAdd
                   : verb == "remove" ? Action::UserRemove
                   : verb == "passwd" ? Action::UserPasswd
                                      : Action::UserSignOut;
      inv.name = rest[0];
    } else if (verb == "list") {
      if (!rest.empty()) return commandUsage("user list");
      inv.action = Action::UserList;
    } else if (verb == "totp") {
      if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "off")) {
        return commandUsage("user totp NAME [off]");
      }
      inv.action = rest.size() == 2 ? Action::UserTotpOff : Action::UserTotpOn;
      inv.name = rest[0];
    } else {
      return usage();
    }
  } else if (noun == "store") {
    if (verb != "copy" || rest.size() != 2) return commandUsage("store copy FROM TO");
    inv.action = Action::StoreCopy;
    inv.copyFrom = rest[0];
    inv.copyTo = rest[1];
  } else if (noun == "machine") {
    if (verb == "add") {
      inv = machineAdd(rest);
    } else if (verb == "remove") {
      if (rest.size() != 1) return commandUsage("machine remove NAME");
      inv.action = Action::MachineRemove;
      inv.name = rest[0];
    } else if (verb == "list") {
      if (!rest.empty()) return commandUsage("machine list");
      inv.action = Action::MachineList;
    } else {
      return usage();
    }
  } else {
    return usage();
  }
  inv.dataDir = parsed.String("data");
  inv.store = parsed.String("store");
  return inv;
}

}  // namespace relaycli
