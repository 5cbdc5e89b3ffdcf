// Output to pages in binary messages, through the real relay: every byte value reaches a page that
// asked for binary exactly as the bridge sent it, beside pages that did not ask and still get JSON
// text; each terminal's number comes in its reset, and replays reset and refill every viewer.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "bridge_run.hpp"
#include "protocol/base64.hpp"
#include "serve_fixture.hpp"
#include "support/standin/selftest_client.hpp"
#include "support/tmux/private_tmux.hpp"

namespace {

using namespace std::chrono_literals;
using servetest::Message;
using servetest::Page;
namespace json = boost::json;

const std::string kPassword = "alice-Pw-3c9e never logged";

std::string str(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool hasSession(const json::object* machine, const std::string& name) {
  if (machine == nullptr || !machine->at("online").as_bool()) return false;
  for (const auto& s : machine->at("sessions").as_array()) {
    if (s.as_string() == name) return true;
  }
  return false;
}

std::string b64(std::string_view bytes) {
  std::string out(protocol::Base64EncodedSize(bytes.size()), '\0');
  protocol::Base64Encode(out.data(), bytes);
  return out;
}

// n bytes running through every byte value from start.
std::string bytesFrom(std::size_t n, unsigned start) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((start + i * 7) & 0xff));
  return s;
}

class BinaryOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.AddUser("alice", kPassword);
    relay_.Start();
  }

  // A bridge played by a client for machine "box" of alice, offering sessions "s" and "t", its
  // hello answered.
  ::testing::AssertionResult connectBridge(standin::TestClient& fake) {
    const std::string token = relay_.AddMachine("box", "alice");
    standin::TestClient::Options o;
    o.host = "127.0.0.1:" + std::to_string(relay_.Port());
    o.target = "/ws/bridge?token=" + token;
    if (auto err = fake.Connect(relay_.Port(), o, 10s)) {
      return ::testing::AssertionFailure() << "connect: " << err.Text();
    }
    if (auto err = fake.Write(R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h",)"
                              R"("os":"linux","sessions":[{"name":"s"},{"name":"t"}]}})",
                              false, 5s)) {
      return ::testing::AssertionFailure() << "hello: " << err.Text();
    }
    if (!fake.Read(10s)) return ::testing::AssertionFailure() << "no bridge_ready";
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<Page> page(bool binary) {
    auto cookie = servetest::SignIn(relay_.Port(), "alice", kPassword);
    EXPECT_TRUE(cookie);
    auto p = std::make_unique<Page>();
    EXPECT_FALSE(p->Open(relay_, cookie.value_or(""), std::nullopt, "", false, binary));
    EXPECT_TRUE(p->WaitType("hello"));
    EXPECT_TRUE(p->WaitType("machines"));
    return p;
  }

  // Reads until the page's output of the session since its last reset is exactly want.
  static bool waitExact(Page& p, const std::string& id, const std::string& session,
                        const std::string& want) {
    if (p.Output(id, session) == want) return true;
    return p.WaitFor([&](const json::object&) { return p.Output(id, session) == want; }, 15s)
        .has_value();
  }

  static bool waitSession(Page& p, const std::string& session) {
    auto there = [&] { return hasSession(p.Machine("box"), session); };
    return there() || p.WaitFor([&](const json::object&) { return there(); }, 15s).has_value();
  }

  static bool waitResets(Page& p, const std::string& id, const std::string& session,
                         std::size_t n) {
    if (p.Resets(id, session) >= n) return true;
    return p.WaitFor([&](const json::object&) { return p.Resets(id, session) >= n; }, 15s)
        .has_value();
  }

  servetest::Relay relay_;
};

// A bridge played by a client sends output of every byte value in pieces of many sizes to two
// binary pages and a text page on one session, and a second session's output to one binary page
// in between: each page's output is exactly what was sent, the binary pages' in binary messages
// only and the text page's in JSON only. A new viewer resets all of them, and the replay that
// follows reaches each exactly.
TEST_F(BinaryOutput, EveryByteReachesBinaryAndTextPagesExactlyAcrossReplays) {
  standin::TestClient fake;
  ASSERT_TRUE(connectBridge(fake));
  auto output = [&](const std::string& session, std::string_view bytes) {
    return fake.Write(R"({"type":"output","payload":{"session":")" + session + R"(","data":")" +
                          b64(bytes) + "\"}}",
                      false, 5s);
  };

  auto binary = page(true);
  auto second = page(true);
  auto text = page(false);
  ASSERT_TRUE(waitSession(*binary, "t"));
  const std::string id = str(*binary->Machine("box"), "id");
  std::vector<Page*> pages = {binary.get(), second.get(), text.get()};
  auto open = [&](Page& p, const std::string& session) {
    ASSERT_FALSE(p.Send(
        Message("open", {{"machine", id}, {"session", session}, {"cols", 80}, {"rows", 24}})));
    auto attach = fake.Read(10s);
    ASSERT_TRUE(attach);
    EXPECT_NE(attach->find("\"attach\""), std::string::npos) << *attach;
  };
  for (Page* p : pages) open(*p, "s");
  open(*binary, "t");
  // Each open resets every viewer of the session: the first page three times, the last once.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ASSERT_TRUE(waitResets(*pages[i], id, "s", pages.size() - i)) << "page " << i;
  }
  ASSERT_TRUE(waitResets(*binary, id, "t", 1));

  std::string sent, other;
  for (std::size_t n : {1, 2, 3, 4, 5, 125, 126, 127, 256, 4096, 65535, 65536, 70001, 300000}) {
    const std::string bytes = bytesFrom(n, static_cast<unsigned>(n));
    ASSERT_FALSE(output("s", bytes)) << n;
    sent += bytes;
    const std::string between = "t" + std::to_string(n) + "\x1b[0m\xff";
    ASSERT_FALSE(output("t", between));
    other += between;
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(waitExact(*pages[i], id, "s", sent))
        << "page " << i << ": " << pages[i]->Output(id, "s").size() << " of " << sent.size();
  }
  EXPECT_TRUE(waitExact(*binary, id, "t", other));

  // A fourth viewer: every page is reset, and gets the replay and what follows exactly.
  std::vector<std::size_t> resets;
  for (Page* p : pages) resets.push_back(p->Resets(id, "s"));
  auto fourth = page(true);
  pages.push_back(fourth.get());
  resets.push_back(0);
  open(*fourth, "s");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ASSERT_TRUE(waitResets(*pages[i], id, "s", resets[i] + 1)) << "page " << i;
  }
  const std::string replay =
      "\x1b"
      "c" +
      bytesFrom(100000, 3) + std::string(1, '\0');
  ASSERT_FALSE(output("s", replay));
  ASSERT_FALSE(output("s", "after"));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(waitExact(*pages[i], id, "s", replay + "after")) << "page " << i;
  }

  for (Page* p : {binary.get(), second.get(), fourth.get()}) {
    EXPECT_GT(p->BinaryOutputs(), 0u);
    EXPECT_EQ(p->TextOutputs(), 0u);
    EXPECT_EQ(p->UnknownTerminals(), 0u);
  }
  EXPECT_GT(text->TextOutputs(), 0u);
  EXPECT_EQ(text->BinaryOutputs(), 0u);
}

// A reset names the terminal's number only for a page that asked for binary, each of its
// terminals has its own, and a number stays the terminal's when the page opens it again.
TEST_F(BinaryOutput, ResetsNameEachTerminalsNumberOnlyForBinaryPages) {
  standin::TestClient fake;
  ASSERT_TRUE(connectBridge(fake));
  auto binary = page(true);
  auto text = page(false);
  ASSERT_TRUE(waitSession(*binary, "t"));
  const std::string id = str(*binary->Machine("box"), "id");
  auto resetOf = [&](Page& p, const std::string& session) {
    EXPECT_FALSE(p.Send(
        Message("open", {{"machine", id}, {"session", session}, {"cols", 80}, {"rows", 24}})));
    return p.WaitFor([&](const json::object& m) {
      return str(m, "type") == "reset" && str(m, "session") == session;
    });
  };
  auto s = resetOf(*binary, "s");
  auto t = resetOf(*binary, "t");
  ASSERT_TRUE(s && t);
  ASSERT_TRUE(s->contains("terminal") && t->contains("terminal"));
  EXPECT_NE(s->at("terminal"), t->at("terminal"));
  ASSERT_FALSE(binary->Send(Message("close", {{"machine", id}, {"session", "s"}})));
  auto again = resetOf(*binary, "s");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("terminal"), s->at("terminal"));
  auto plain = resetOf(*text, "s");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("terminal")) << json::serialize(*plain);
}

// The whole path with the real bridge and tmux: a binary page and a text page on one session see
// the same bytes, the one in binary messages and the other in JSON.
TEST_F(BinaryOutput, ARealTerminalReachesBinaryAndTextPagesAlike) {
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  ASSERT_FALSE(tmux.NewSession("tmb-work"));
  const std::string token = relay_.AddMachine("box", "alice");
  auto bridge = faults::StartBridge(relay_.URL(), token, faults::BridgeEnv());
  ASSERT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s))
      << bridge->Text(faults::Stream::Err);
  auto binary = page(true);
  auto text = page(false);
  ASSERT_TRUE(waitSession(*binary, "work"));
  const std::string id = str(*binary->Machine("box"), "id");
  for (Page* p : {binary.get(), text.get()}) {
    ASSERT_FALSE(p->Send(
        Message("open", {{"machine", id}, {"session", "work"}, {"cols", 100}, {"rows", 30}})));
    ASSERT_TRUE(waitResets(*p, id, "work", 1)) << p->Resets(id, "work");
  }
  // The second open resets the first page too: from then on both get the same output.
  ASSERT_TRUE(waitResets(*binary, id, "work", 2)) << binary->Resets(id, "work");
  ASSERT_FALSE(
      binary->Send(Message("input", {{"machine", id},
                                     {"session", "work"},
                                     {"data", b64("printf 'h\\303\\251-%s\\n' $((6*7))\r")}})));
  for (Page* p : {binary.get(), text.get()}) {
    ASSERT_TRUE(p->WaitOutput(id, "work", "h\xc3\xa9-42")) << p->Output(id, "work");
  }
  // Both have everything up to a last mark, and the same bytes up to there.
  ASSERT_FALSE(text->Send(Message(
      "input", {{"machine", id}, {"session", "work"}, {"data", b64("echo end$((2+3))\r")}})));
  for (Page* p : {binary.get(), text.get()}) ASSERT_TRUE(p->WaitOutput(id, "work", "end5"));
  auto upTo = [&](Page& p) {
    const std::string& out = p.Output(id, "work");
    return out.substr(0, out.find("end5"));
  };
  EXPECT_EQ(upTo(*binary), upTo(*text));
  EXPECT_GT(binary->BinaryOutputs(), 0u);
  EXPECT_EQ(binary->TextOutputs(), 0u);
  EXPECT_EQ(text->BinaryOutputs(), 0u);
}

}  // namespace
