// The audit trail in the store: the commands' own events, failed sign-ins counted per user,
// address and minute, reading by time and user, and pruning after 90 days.
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_backends.hpp"

namespace {

constexpr store::Options kCheap{{1024, 8, 1}};

class AuditStore : public relaytest::StoreOn {};
VELLICOR_STORE_ENGINES(AuditStore);

TEST_P(AuditStore, EventsAreCountedReadAndPruned) {
  auto st = store::Store::Open(Where(), kCheap);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_FALSE(st->AddUser("alice", "pw"));
  ASSERT_TRUE(st->AddMachine("box", "alice"));
  ASSERT_FALSE(st->RemoveMachine("box"));
  auto cli = st->ReadAudit(0, std::nullopt);
  ASSERT_TRUE(cli);
  ASSERT_EQ(cli->size(), 3u);
  EXPECT_EQ((*cli)[0].event, "user_add");
  EXPECT_EQ((*cli)[1].event, "machine_add");
  EXPECT_EQ((*cli)[1].user, "alice");
  EXPECT_EQ((*cli)[1].details, "machine \"box\"");
  EXPECT_EQ((*cli)[2].event, "machine_remove");
  EXPECT_EQ((*cli)[2].user, "alice");

  const std::int64_t minute = 2'000'000'040 - 2'000'000'040 % 60;  // in 2033
  auto failed = [](std::int64_t t, std::string user, std::string address) {
    return store::AuditEvent{t, "signin_failed", std::move(user), std::move(address),
                             "wrong password"};
  };
  ASSERT_FALSE(st->Audit({failed(minute + 1, "bob", "127.0.0.2"),
                          failed(minute + 30, "bob", "127.0.0.2"),
                          failed(minute + 59, "bob", "127.0.0.2"),
                          failed(minute + 59, "bob", "127.0.0.3"),
                          failed(minute + 60, "bob", "127.0.0.2"),
                          {minute + 61, "signin", "carol", "127.0.0.2", "password"}}));
  auto bob = st->ReadAudit(minute, std::string("bob"));
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->size(), 3u);
  EXPECT_EQ((*bob)[0].count, 3);
  EXPECT_EQ((*bob)[0].address, "127.0.0.2");
  EXPECT_EQ((*bob)[1].count, 1);
  EXPECT_EQ((*bob)[1].address, "127.0.0.3");
  EXPECT_EQ((*bob)[2].count, 1);  // the next minute starts a row of its own
  EXPECT_EQ((*bob)[2].time, minute + 60);
  auto later = st->ReadAudit(minute + 60, std::nullopt);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 2u);

  // A name with a NUL byte in it, as a client may send one, is kept with U+FFFD in its place.
  ASSERT_FALSE(st->Audit({failed(minute + 62, std::string("ev\0e", 4), "127.0.0.2")}));
  auto odd = st->ReadAudit(minute + 62, std::nullopt);
  ASSERT_TRUE(odd) << odd.error().Text();
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].user,
            "ev\xEF\xBF\xBD"
            "e");

  // Pruning 90 days and a minute later leaves only the events of the last minute (the commands'
  // are older still).
  ASSERT_FALSE(st->PruneAudit(minute + 60 + store::kAuditKeepSeconds));
  auto kept = st->ReadAudit(0, std::nullopt);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0].time, minute + 60);
}

}  // namespace
