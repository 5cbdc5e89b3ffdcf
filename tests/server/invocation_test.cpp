// The relay's command line as decisions, and its default data folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audit_text.hpp"
#include "data_dir.hpp"
#include "invocation.hpp"

namespace {

using relaycli::Action;

// Checks how argument lists turn into an Invocation, and which default data folder follows from
// two environment values. No process is started and no real environment is read, since arguments
// and values are passed in directly. The first test sends a table through this helper and compares
// the fields that matter for the row's action. The second hands DefaultDataDir the XDG_STATE_HOME
// and HOME values as plain C strings, with nullptr for an unset one.
relaycli::Invocation interpret(std::vector<std::string> args) {
  return relaycli::Interpret(args);
}

// Interprets a case's arguments and checks its action, and for an exit its status and message;
// the invocation when the command goes on, for the caller's further checks.
template <class Case>
std::optional<relaycli::Invocation> interpretCase(const Case& c, std::string& label) {
  label.clear();
  for (const auto& a : c.args) label += a + " ";
  auto inv = interpret(c.args);
  EXPECT_EQ(inv.action, c.action) << label;
  if (c.action != Action::Exit) return inv;
  EXPECT_EQ(inv.status, c.status) << label;
  EXPECT_NE(inv.err.find(c.errPiece), std::string::npos) << label << "\n" << inv.err;
  return std::nullopt;
}

TEST(RelayInvocation, CommandsAndTheirArguments) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    int status;  // for Exit
    std::string name, owner, dataDir, errPiece;
  };
  const Case cases[] = {
      {{"user", "add", "alice"}, Action::UserAdd, 0, "alice", "", "", ""},
      {{"-data", "/d", "user", "list"}, Action::UserList, 0, "", "", "/d", ""},
      {{"-data=/d", "user", "remove", "bob"}, Action::UserRemove, 0, "bob", "", "/d", ""},
      {{"machine", "add", "box", "-owner", "alice"}, Action::MachineAdd, 0, "box", "alice", "", ""},
      {{"machine", "add", "-owner=alice", "box"}, Action::MachineAdd, 0, "box", "alice", "", ""},
      {{"machine", "list"}, Action::MachineList, 0, "", "", "", ""},
      {{"machine", "remove", "box"}, Action::MachineRemove, 0, "box", "", "", ""},
      {{"-version", "user", "list"}, Action::Version, 0, "", "", "", ""},
      {{}, Action::Exit, 1, "", "", "", "Commands:"},
      {{"serve"}, Action::Serve, 0, "", "", "", ""},
      {{"serve", "now"}, Action::Exit, 1, "", "", "", "Commands:"},
      {{"-tls-cert=c", "serve"}, Action::Exit, 2, "", "", "", "-tls-cert and -tls-key go together"},
      {{"-max-conns-per-address=0", "serve"}, Action::Exit, 2, "", "", "", "a whole number"},
      {{"-max-sockets-per-user", "x", "serve"}, Action::Exit, 2, "", "", "", "a whole number"},
      {{"-max-sockets-per-user", "2000000", "serve"}, Action::Exit, 2, "", "", "", "from 1 to"},
      {{"user", "rename", "a"}, Action::Exit, 1, "", "", "", "Commands:"},
      {{"user", "add"},
       Action::Exit,
       1,
       "",
       "",
       "",
       "Usage: vellicor-relay [-data DIR] user add NAME"},
      {{"user", "add", "a", "b"}, Action::Exit, 1, "", "", "", "user add NAME"},
      {{"user", "list", "x"}, Action::Exit, 1, "", "", "", "user list"},
      {{"machine", "add", "box"}, Action::Exit, 1, "", "", "", "machine add NAME -owner USER"},
      {{"machine", "add", "-owner", "alice"}, Action::Exit, 1, "", "", "", "-owner USER"},
      {{"machine", "add", "box", "-owner", "a", "x"}, Action::Exit, 1, "", "", "", "-owner USER"},
      {{"machine", "add", "box", "-color", "red"}, Action::Exit, 2, "", "", "", "-color"},
      {{"-nope", "user", "list"},
       Action::Exit,
       2,
       "",
       "",
       "",
       "flag provided but not defined: -nope"},
      {{"-h"}, Action::Exit, 0, "", "", "", "Usage of vellicor-relay:"},
  };
  for (const Case& c : cases) {
    std::string label;
    auto inv = interpretCase(c, label);
    if (!inv) continue;
    EXPECT_EQ(inv->name, c.name) << label;
    EXPECT_EQ(inv->owner, c.owner) << label;
    EXPECT_EQ(inv->dataDir, c.dataDir) << label;
  }
  // -h lists the options and the commands.
  auto help = interpret({"-h"});
  EXPECT_NE(help.err.find("-data string"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("machine add NAME -owner USER"), std::string::npos) << help.err;
}

TEST(RelayInvocation, SecondFactorAndAuditCommands) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    int status;  // for Exit
    std::string name;
    std::int64_t since;
    std::optional<std::string> user;
    std::string errPiece;
  };
  const Case cases[] = {
      {{"user", "totp", "alice"}, Action::UserTotpOn, 0, "alice", 0, {}, ""},
      {{"user", "totp", "alice", "off"}, Action::UserTotpOff, 0, "alice", 0, {}, ""},
      {{"user", "totp"}, Action::Exit, 1, "", 0, {}, "user totp NAME [off]"},
      {{"user", "totp", "alice", "on"}, Action::Exit, 1, "", 0, {}, "user totp NAME [off]"},
      {{"user", "totp", "a", "off", "x"}, Action::Exit, 1, "", 0, {}, "user totp NAME [off]"},
      {{"audit"}, Action::Audit, 0, "", 86400, {}, ""},
      {{"-data", "/d", "audit", "-since", "90m"}, Action::Audit, 0, "", 5400, {}, ""},
      {{"audit", "-user", "bob", "-since=7d"}, Action::Audit, 0, "", 7 * 86400, "bob", ""},
      {{"audit", "-since", "0s"}, Action::Audit, 0, "", 0, {}, ""},
      {{"audit", "-since", "24"}, Action::Exit, 2, "", 0, {}, "-since wants a duration"},
      {{"audit", "-since", "1w"}, Action::Exit, 2, "", 0, {}, "-since wants a duration"},
      {{"audit", "-since", "-5m"}, Action::Exit, 2, "", 0, {}, "-since wants a duration"},
      {{"audit", "-since", "99999999999d"}, Action::Exit, 2, "", 0, {}, "-since wants"},
      {{"audit", "bob"}, Action::Exit, 1, "", 0, {}, "audit [-since 24h] [-user NAME]"},
      {{"audit", "-color", "red"}, Action::Exit, 2, "", 0, {}, "-color"},
  };
  for (const Case& c : cases) {
    std::string label;
    auto inv = interpretCase(c, label);
    if (!inv) continue;
    EXPECT_EQ(inv->name, c.name) << label;
    if (c.action == Action::Audit) {
      EXPECT_EQ(inv->since, c.since) << label;
      EXPECT_EQ(inv->auditUser, c.user) << label;
    }
  }
  EXPECT_EQ(interpret({"-data", "/d", "audit"}).dataDir, "/d");
  auto help = interpret({"-h"});
  EXPECT_NE(help.err.find("user totp NAME off"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("audit [-since 24h] [-user NAME]"), std::string::npos) << help.err;
}

TEST(RelayInvocation, DefaultDataFolder) {
  // XDG_STATE_HOME wins when both are usable, and it already stands for the state folder, so no
  // .local/state is added.
  EXPECT_EQ(*relaycli::DefaultDataDir("/st", "/home/u"), "/st/vellicor-relay");
  EXPECT_EQ(*relaycli::DefaultDataDir(nullptr, "/home/u"), "/home/u/.local/state/vellicor-relay");
  // A relative or empty XDG_STATE_HOME is ignored, as the XDG rules say.
  EXPECT_EQ(*relaycli::DefaultDataDir("rel", "/home/u"), "/home/u/.local/state/vellicor-relay");
  EXPECT_EQ(*relaycli::DefaultDataDir("", "/home/u"), "/home/u/.local/state/vellicor-relay");
  // Without a usable home there is no folder to name and the result is empty, so it must be tested
  // before it is dereferenced. An empty HOME counts as a missing one.
  EXPECT_FALSE(relaycli::DefaultDataDir(nullptr, nullptr));
  EXPECT_FALSE(relaycli::DefaultDataDir(nullptr, ""));
}

TEST(RelayInvocation, ServeOptions) {
  auto inv = interpret({"-public-url", "https://relay.example", "-max-conns-per-address", "7",
                        "-max-sockets-per-user=3", "serve"});
  ASSERT_EQ(inv.action, Action::Serve) << inv.err;
  EXPECT_EQ(inv.publicUrl, "https://relay.example");
  EXPECT_EQ(inv.maxConnsPerAddress, 7u);
  EXPECT_EQ(inv.maxSocketsPerUser, 3u);
  auto defaults = interpret({"serve"});
  EXPECT_EQ(defaults.maxConnsPerAddress, 256u);
  EXPECT_EQ(defaults.maxSocketsPerUser, 32u);
}

}  // namespace
