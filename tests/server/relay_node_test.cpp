// Operating a relay node: SIGTERM stops accepting, closes every bridge and page with 1012
// "service restart" and exits 0, and the real bridge dials the restarted relay again by itself;
// GET /metrics on its own listener counts what the relay carries.
#include <gtest/gtest.h>

#include "bridge_run.hpp"
#include "page_helpers.hpp"
#include "serve_fixture.hpp"
#include "support/tmux/private_tmux.hpp"
#include "support/tmux/wait.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kPassword = "alice-Pw-77c3 never logged";

TEST(RelayNode, SigtermClosesBridgesAndPagesWithServiceRestartAndTheyComeBack) {
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  std::string token = relay.AddMachine("box", "alice");
  std::string spare = relay.AddMachine("spare", "alice");
  relay.Start();
  auto bridge = faults::StartBridge(relay.URL(), token, faults::BridgeEnv());
  auto registered = bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s);
  ASSERT_TRUE(registered) << bridge->Text(faults::Stream::Err);
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  servetest::Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  ASSERT_TRUE(page.WaitType("hello"));
  standin::TestClient fake;
  standin::TestClient::Options o;
  o.host = "127.0.0.1:" + std::to_string(relay.Port());
  o.target = "/ws/bridge?token=" + spare;
  ASSERT_FALSE(fake.Connect(relay.Port(), o, 10s));
  ASSERT_FALSE(fake.Write(
      R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h","os":"linux","sessions":[]}})",
      false, 5s));
  ASSERT_TRUE(fake.Read(10s));

  EXPECT_TRUE(relay.Stop());  // SIGTERM; exit status 0
  ASSERT_TRUE(page.WaitClosed(10s));
  EXPECT_EQ(page.Socket().CloseCode(), 1012);
  EXPECT_EQ(page.Socket().CloseReason(), "service restart");
  for (int i = 0; i < 100 && fake.CloseCode() == 0; ++i) (void)fake.Read(100ms);
  EXPECT_EQ(fake.CloseCode(), 1012);
  EXPECT_EQ(fake.CloseReason(), "service restart");
  // The real bridge heard the restart, and comes back to the relay started again.
  EXPECT_TRUE(
      bridge->WaitLine(faults::Stream::Err, "The relay is restarting, reconnecting now", 0, 10s))
      << bridge->Text(faults::Stream::Err);
  relay.Start();
  EXPECT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", *registered + 1, 30s))
      << bridge->Text(faults::Stream::Err);
}

// The value of one sample in Prometheus's text format, or -1 when it is missing.
double sample(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while ((at = text.find(name + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + name.size() + 1));
    at += name.size();
  }
  return -1;
}

// -metrics-listen answers GET /metrics on a listener of its own, with what the relay carries;
// the main listener does not.
TEST(RelayNode, MetricsCountSocketsTerminalsBytesSignInsAndStoreCalls) {
  support::PrivateTmux tmux;
  ASSERT_FALSE(tmux.StartServer());
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  std::string token = relay.AddMachine("box", "alice");
  relay.Start({"-metrics-listen", "127.0.0.1:0"});
  auto line = relay.Process().WaitLine(faults::Stream::Err, "Metrics at http://127.0.0.1:", 0, 10s);
  ASSERT_TRUE(line) << relay.Log();
  std::string shown = relay.Process().Lines(faults::Stream::Err)[*line].text;
  auto colon = shown.rfind(':');
  auto port = static_cast<std::uint16_t>(std::stoi(shown.substr(colon + 1)));
  auto scrape = [&] {
    auto r = servetest::Http(port, "GET", "/metrics");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  };
  std::string before = scrape();
  EXPECT_EQ(sample(before, "vellicor_relay_signins_total"), 0) << before;
  EXPECT_NE(before.find("# TYPE vellicor_relay_store_call_seconds histogram"), std::string::npos);
  EXPECT_EQ(servetest::Http(port, "GET", "/other").status, 404u);
  EXPECT_EQ(servetest::Http(relay.Port(), "GET", "/metrics").status, 404u);

  auto bridge = faults::StartBridge(relay.URL(), token, faults::BridgeEnv());
  ASSERT_TRUE(bridge->WaitLine(faults::Stream::Out, "Registered as:", 0, 15s));
  EXPECT_FALSE(servetest::SignIn(relay.Port(), "alice", "not the password"));
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  servetest::Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  auto machines = page.WaitFor([&](const boost::json::object&) {
    const auto* m = page.Machine("box");
    return m != nullptr && m->at("online").as_bool();
  });
  ASSERT_TRUE(machines);
  std::string id(page.Machine("box")->at("id").as_string());
  ASSERT_FALSE(page.Send(servetest::Message(
      "session_create", {{"machine", id}, {"name", "work"}, {"command", "sh"}})));
  ASSERT_TRUE(support::WaitUntil([&] { return tmux.HasSession("tmb-work"); }, 10s));
  // Opened once the relay lists it: the bridge's list after the creation has reached it.
  ASSERT_TRUE(page.WaitFor([&](const boost::json::object&) {
    const auto* m = page.Machine("box");
    if (m == nullptr) return false;
    for (const auto& s : m->at("sessions").as_array()) {
      if (s.as_string() == "work") return true;
    }
    return false;
  }));
  ASSERT_FALSE(page.Send(servetest::Message(
      "open", {{"machine", id}, {"session", "work"}, {"cols", 80}, {"rows", 24}})));
  const std::string typed = "echo metr$((6*7))\r";
  ASSERT_FALSE(page.Send(servetest::Message(
      "input", {{"machine", id}, {"session", "work"}, {"data", servetest::Base64(typed)}})));
  ASSERT_TRUE(page.WaitOutput(id, "work", "metr42"));

  std::string after = scrape();
  EXPECT_EQ(sample(after, "vellicor_relay_bridges_connected"), 1) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_pages_connected"), 1) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_machines_online"), 1) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_terminals_open"), 1) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_signins_total"), 1) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_signin_failures_total"), 1) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_input_bytes_total"), typed.size()) << after;
  EXPECT_GE(sample(after, "vellicor_relay_output_bytes_total"), 6) << after;
  EXPECT_GT(sample(after, "vellicor_relay_store_call_seconds_count"), 0) << after;
  EXPECT_EQ(sample(after, "vellicor_relay_store_call_seconds_count"),
            sample(after, "vellicor_relay_store_call_seconds_bucket{le=\"+Inf\"}"))
      << after;
}

}  // namespace
