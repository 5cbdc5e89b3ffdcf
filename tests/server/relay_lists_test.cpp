// A user's machine list on the page while many of the user's machines come and go together: the
// real relay, bridges played by WebSocket clients, the page by another.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <deque>
#include <string>
#include <vector>

#include "serve_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kPassword = "lists-Pw-3c9e never logged";

std::size_t onlineOn(const servetest::Page& page) {
  std::size_t n = 0;
  for (const auto& m : page.Machines()) {
    if (m.as_object().at("online").as_bool()) ++n;
  }
  return n;
}

// The changes that come together reach the page in a few lists, and the last one, sent when the
// relay's pause after the first is over, is right. (How few lists the relay makes is the hub's
// test; a page that reads slower than lists come gets fewer still, a queued list being replaced
// by a newer one.) The bound is generous: the changes come within a few milliseconds.
TEST(ServeLists, MachinesComingAndGoingTogetherReachThePageInAFewListsAndTheLastIsRight) {
  constexpr std::size_t kBridges = 40;
  servetest::Relay relay;
  relay.AddUser("alice", kPassword);
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kBridges; ++i) {
    tokens.push_back(relay.AddMachine("m" + std::to_string(i), "alice"));
  }
  relay.Start();
  auto cookie = servetest::SignIn(relay.Port(), "alice", kPassword);
  ASSERT_TRUE(cookie);
  servetest::Page page;
  ASSERT_FALSE(page.Open(relay, *cookie));
  ASSERT_TRUE(page.WaitType("machines"));
  ASSERT_EQ(page.Machines().size(), kBridges);
  EXPECT_EQ(onlineOn(page), 0u);

  // Every bridge connects first; then all of them say hello, one right after another.
  std::deque<standin::TestClient> bridges(kBridges);
  for (std::size_t i = 0; i < kBridges; ++i) {
    standin::TestClient::Options o;
    o.host = "127.0.0.1:" + std::to_string(relay.Port());
    o.target = "/ws/bridge?token=" + tokens[i];
    ASSERT_FALSE(bridges[i].Connect(relay.Port(), o, 10s));
  }
  for (std::size_t i = 0; i < kBridges; ++i) {
    std::string hello = R"({"type":"bridge_hello","payload":{"version":"t","hostname":"h)" +
                        std::to_string(i) +
                        R"(","os":"linux","sessions":[{"name":"s","window":"1"}]}})";
    ASSERT_FALSE(bridges[i].Write(hello, false, 5s));
  }
  std::size_t lists = 0;
  auto counted = [&](const json::object& m) {
    if (m.at("type").as_string() == "machines") ++lists;
    return onlineOn(page) == kBridges;
  };
  ASSERT_TRUE(page.WaitFor(counted, 30s)) << relay.Log();
  EXPECT_LE(lists, kBridges / 4) << lists;
  for (const auto& v : page.Machines()) {
    const auto& m = v.as_object();
    EXPECT_EQ(m.at("hostname").as_string(), "h" + std::string(m.at("name").as_string()).substr(1));
    ASSERT_EQ(m.at("sessions").as_array().size(), 1u);
    EXPECT_EQ(m.at("sessions").as_array()[0].as_string(), "s");
  }

  // All of them go away together.
  for (auto& b : bridges) b.CloseSocket();
  lists = 0;
  ASSERT_TRUE(page.WaitFor(
      [&](const json::object& m) {
        if (m.at("type").as_string() == "machines") ++lists;
        return onlineOn(page) == 0;
      },
      30s))
      << relay.Log();
  EXPECT_LE(lists, kBridges / 4) << lists;
  for (const auto& v : page.Machines()) {
    EXPECT_TRUE(v.as_object().at("sessions").as_array().empty());
  }
}

}  // namespace
