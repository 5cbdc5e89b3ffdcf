// From command line to decision: which action, which status, which server and token.
#include "invocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"

namespace {

using cli::Action;

// Checks how cli::Interpret turns a command line into an action, an exit status and, where the
// action needs them, a server and a token. Each table row is one command line with its expected
// decision; a separate test looks at the text carried over from a failed option parse. Server and
// token are compared just for Connect and InstallService, so rows for other actions leave them
// out.
const std::string kDefault(config::DefaultServerURL);

// For Connect and InstallService an empty token is itself an expectation: the token comes from a
// file, not from the arguments.
struct Case {
  std::string name;
  std::vector<std::string> args;
  Action action;
  int status;
  std::string server = "";
  std::string token = "";
  std::size_t tokenIndex = 0;
};

class InvocationTable : public testing::TestWithParam<Case> {};

TEST_P(InvocationTable, Decides) {
  const Case& c = GetParam();
  cli::Invocation got = cli::Interpret(c.args);
  EXPECT_EQ(got.action, c.action);
  EXPECT_EQ(got.status, c.status);
  if (c.action != Action::Connect && c.action != Action::InstallService) return;
  EXPECT_EQ(got.serverURL, c.server);
  EXPECT_EQ(got.token, c.token);
  // The path is fixed here, so a row of this kind has to pass "/t" as its token file. There is no
  // token argument, hence no index to compare.
  if (c.token.empty()) {
    EXPECT_EQ(got.tokenFile, "/t");
    return;
  }
  EXPECT_EQ(got.tokenIndex, c.tokenIndex);
  // The index counts from the start of the whole command line, options included: "-server", its
  // value, "connect", "tok" gives 3. With at(), an index out of range throws and fails the test.
  EXPECT_EQ(c.args.at(got.tokenIndex), c.token);
}

// Exit appears with three statuses: 0 for help, 1 when a token file and a token argument are both
// given, 2 for an undefined option.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvocationTable,
    testing::Values(
        Case{"no_arguments", {}, Action::PrintUsage, 1},
        Case{"version_before_command", {"-version", "connect", "abc"}, Action::PrintVersion, 0},
        Case{"version_two_dashes", {"--version"}, Action::PrintVersion, 0},
        Case{"version_false_runs_command",
             {"-version=false", "connect", "t"},
             Action::Connect,
             0,
             kDefault,
             "t",
             2},
        Case{"connect_without_token", {"connect"}, Action::ConnectUsage, 1},
        Case{"connect", {"connect", "abc"}, Action::Connect, 0, kDefault, "abc", 1},
        Case{"connect_with_server_and_extra",
             {"-server", "http://127.0.0.1:1", "connect", "tok", "extra"},
             Action::Connect,
             0,
             "http://127.0.0.1:1",
             "tok",
             3},
        Case{"after_double_dash",
             {"--server=x", "--", "connect", "t"},
             Action::Connect,
             0,
             "x",
             "t",
             3},
        // Options after the command are not parsed: the option's name becomes the token.
        Case{"option_after_command",
             {"connect", "-server", "X", "abc"},
             Action::Connect,
             0,
             kDefault,
             "-server",
             1},
        Case{"unknown_command", {"status"}, Action::PrintUsage, 1},
        Case{"command_case_matters", {"Connect", "abc"}, Action::PrintUsage, 1},
        Case{"install_service",
             {"install-service", "tok"},
             Action::InstallService,
             0,
             kDefault,
             "tok",
             1},
        Case{"install_service_without_token", {"install-service"}, Action::InstallUsage, 1},
        Case{"uninstall_service", {"uninstall-service"}, Action::UninstallService, 0},
        Case{"token_file_instead_of_argument",
             {"-token-file", "/t", "connect"},
             Action::Connect,
             0,
             kDefault},
        Case{"token_file_and_argument", {"-token-file=/t", "connect", "tok"}, Action::Exit, 1},
        Case{"undefined_option", {"-bogus", "connect", "t"}, Action::Exit, 2},
        Case{"help", {"-h", "connect", "t"}, Action::Exit, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// "-server" comes last and so has no value. Just the beginning of the text is compared, which
// keeps the test independent of the option list that follows the heading.
TEST(Invocation, OptionErrorsCarryTheParserText) {
  cli::Invocation got = cli::Interpret(std::vector<std::string>{"-server"});
  EXPECT_EQ(got.action, Action::Exit);
  EXPECT_TRUE(got.err.starts_with("flag needs an argument: -server\nUsage of vellicor:\n"))
      << got.err;
}

}  // namespace
