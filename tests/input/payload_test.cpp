// Payloads of the wrong shape for every message that has one, data that is not base64, and types
// the bridge does not know: each is handled with whatever its payload decoded to (an all-zero
// record when nothing), exactly as far as that goes, and nothing else happens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_fixture.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/wait.hpp"

namespace input {
namespace {

using support::WaitUntil;

struct Case {
  std::string message;
  Effects effects;
};

class PayloadTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    if (HasFatalFailure()) return;
    // A session that is not the bridge's and one that is, both recording what they are typed;
    // the bridge's is attached by the relay.
    NewRecorder("victim", dir_.Path() + "/victim");
    NewRecorder("tmb-w", dir_.Path() + "/w");
    Connect();
    AttachReady("w");
    EXPECT_EQ(Settle(), Effects{});
  }

  // Sends each message and checks what it did before the next one goes.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      Send(c.message);
      EXPECT_EQ(Settle(), c.effects);
    }
  }

  // Nothing was typed into either session but what the relay typed into w for real, and only
  // w has a client.
  void ExpectOnlyWTyped(const std::string& typed) {
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(dir_.Path() + "/w") == typed; }))
        << ReadFile(dir_.Path() + "/w");
    EXPECT_EQ(ReadFile(dir_.Path() + "/victim"), "");
    auto clients = Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].session, "tmb-w");
  }

  support::TempDir dir_;
};

const std::string kListW = R"(session_list {"sessions":[{"name":"w","window":"0"}]})";

// Payloads that are not objects, or whose fields have other types than the record's. "WA=="
// is the byte X.
const std::vector<std::string> kNotObjects = {R"("w")",   "5",  "-1.5", "true",
                                              R"(["w"])", "[]", "null", ""};

TEST_F(PayloadTest, RegistrationPrintsWhatDecoded) {
  std::vector<Case> cases;
  for (const auto& p : kNotObjects) {
    cases.push_back({Raw("bridge_ready", p), {{}, {}, "Registered as: \n"}});
  }
  for (const std::string p :
       {R"({"machine_name":7})", R"({"machine_name":["laptop"]})",
        R"({"machine_name":{"name":"laptop"}})", R"({"machine_name":false})"}) {
    cases.push_back({Raw("bridge_ready", p), {{}, {}, "Registered as: \n"}});
  }
  // The other field's wrong type does not keep the name from being printed.
  cases.push_back({Raw("bridge_ready", R"({"machine_id":{},"machine_name":"laptop"})"),
                   {{}, {}, "Registered as: laptop\n"}});
  Run(cases);
  ExpectOnlyWTyped("");
}

TEST_F(PayloadTest, CloseAndCreateActOnTheEmptyNameOnly) {
  std::vector<Case> cases;
  const Effects closeFailed{{kListW}, {"Failed to close session : exit status 1"}, ""};
  for (const auto& p : kNotObjects) cases.push_back({Raw("session_close", p), closeFailed});
  for (const std::string p :
       {R"({"name":5})", R"({"name":["w"]})", R"({"name":{"w":"w"}})", R"({"session":"w"})"}) {
    cases.push_back({Raw("session_close", p), closeFailed});
  }
  Run(cases);
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-w", "victim"}));

  // The empty name is a session name like any other: the first create makes tmb-, the others
  // find it there.
  const Effects listed{{R"(session_list {"sessions":[{"name":"","window":"0"},)"
                        R"({"name":"w","window":"0"}]})"},
                       {},
                       ""};
  cases.clear();
  for (const auto& p : kNotObjects) cases.push_back({Raw("session_create", p), listed});
  for (const std::string p : {R"({"name":5,"command":"touch nothing"})", R"({"name":["w"]})",
                              R"({"name":{"name":"w"}})"}) {
    cases.push_back({Raw("session_create", p), listed});
  }
  Run(cases);
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-", "tmb-w", "victim"}));
  EXPECT_EQ(PaneCommand("tmb-"), "sh\n");  // no command ran in it

  Run({{Raw("session_close", R"({"name":""})"), {{kListW}, {}, ""}}});
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-w", "victim"}));
  ExpectOnlyWTyped("");
}

TEST_F(PayloadTest, InputTypesOnlyDataThatDecodes) {
  std::vector<Case> cases;
  for (const auto& p : kNotObjects) cases.push_back({Raw("input", p), {}});
  for (const std::string p :
       {R"({"session":5,"data":"WA=="})", R"({"session":["w"],"data":"WA=="})",
        R"({"session":"w","data":88})", R"({"session":"w","data":["WA=="]})",
        R"({"session":"w","data":{"data":"WA=="}})", R"({"session":"w","data":true})",
        // Not base64: missing or extra padding, data after the padding, other alphabets,
        // characters that are not skipped.
        R"({"session":"w","data":"WA"})", R"({"session":"w","data":"WA="})",
        R"({"session":"w","data":"WA==WA=="})", R"({"session":"w","data":"W==="})",
        R"({"session":"w","data":"WA-_"})", R"({"session":"w","data":"W A=="})",
        R"({"session":"w","data":"WA==\t"})", R"({"session":"w","data":"WA==\u0000"})",
        R"({"session":"w","data":"WFhY\u00e9"})",
        // Names that are not quite w.
        R"({"session":"W","data":"WA=="})", R"({"session":"w ","data":"WA=="})",
        R"({"session":"tmb-w","data":"WA=="})", R"({"session":"victim","data":"WA=="})"}) {
    cases.push_back({Raw("input", p), {}});
  }
  Run(cases);
  // Typed for real at last: all that arrives is this.
  Send(Raw("input", R"({"session":"w","data":"T0s="})"));
  ExpectOnlyWTyped("OK");
}

TEST_F(PayloadTest, ResizeWithoutASessionDoesNothing) {
  std::vector<Case> cases;
  for (const auto& p : kNotObjects) cases.push_back({Raw("resize", p), {}});
  for (const std::string p :
       {R"({"session":5,"cols":100,"rows":40})", R"({"session":["w"],"cols":100,"rows":40})",
        R"({"session":"W","cols":100,"rows":40})",
        R"({"session":"victim","cols":100,"rows":40})"}) {
    cases.push_back({Raw("resize", p), {}});
  }
  Run(cases);
  auto w = ClientsOf("tmb-w");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(KernelSize(w[0].tty), "80x24");
  EXPECT_EQ(w[0].size, "80x24");
  ExpectOnlyWTyped("");
}

TEST_F(PayloadTest, AttachOfTheEmptyNameReachesNoOtherSession) {
  // Each attaches "", whose session tmb- does not exist: no client starts, and the relay is sent
  // the list (without it) instead.
  std::vector<std::string> payloads = kNotObjects;
  payloads.insert(payloads.end(),
                  {R"({"session":5})", R"({"session":["w"]})", R"({"session":{"w":1}})",
                   R"({"machine_id":"w","cols":100,"rows":40})"});
  for (const auto& p : payloads) {
    SCOPED_TRACE(p);
    Send(Raw("attach", p));
    EXPECT_EQ(Settle(), (Effects{{kListW}, {}, ""}));
    EXPECT_EQ(ClientsOf("tmb-").size(), 0u);
  }
  EXPECT_EQ(ReaderEnds(""), 0);
  // Attaching w again with sizes that do not decode only replays its screen.
  Send(Raw("attach", R"({"session":"w","cols":"100","rows":[40]})"));
  EXPECT_EQ(Settle(), Effects{});
  auto w = ClientsOf("tmb-w");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(KernelSize(w[0].tty), "80x24");
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-w", "victim"}));
  ExpectOnlyWTyped("");
}

TEST_F(PayloadTest, UnknownTypesDoNothing) {
  // Each would do something under the type it resembles.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"", R"({"name":"u"})"},
      {"INPUT", R"({"session":"w","data":"WA=="})"},
      {"input ", R"({"session":"w","data":"WA=="})"},
      {" input", R"({"session":"w","data":"WA=="})"},
      {"input\\u0000", R"({"session":"w","data":"WA=="})"},
      {"\\u0131nput", R"({"session":"w","data":"WA=="})"},  // dotless i
      {"inpu", R"({"session":"w","data":"WA=="})"},
      {"session-create", R"({"name":"u"})"},
      {"session_create\\n", R"({"name":"u"})"},
      {"sessionCreate", R"({"name":"u"})"},
      {"Bridge_Ready", R"({"machine_name":"u"})"},
      {"BRIDGE_SHUTDOWN", ""},
      // What the bridge itself sends, coming back.
      {"output", R"({"session":"w","data":"WA=="})"},
      {"session_list", R"({"sessions":[{"name":"u"}]})"},
      {"bridge_hello", R"({"version":"0"})"},
      {"detach", R"({"session":"w"})"},
  };
  std::vector<Case> cases;
  for (const auto& [type, payload] : messages) cases.push_back({Raw(type, payload), {}});
  cases.push_back({R"({"payload":{"name":"u"}})", {}});
  cases.push_back({R"({"type":null,"payload":{"name":"u"}})", {}});
  Run(cases);
  EXPECT_EQ(tmux_.SessionNames(), (std::vector<std::string>{"tmb-w", "victim"}));
  ExpectOnlyWTyped("");
  EXPECT_FALSE(Returned(0ms));
}

}  // namespace
}  // namespace input
