// The send queue's flow control and replacement rules, without any socket.
#include "relay/send_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "relay/output_message.hpp"

namespace relay {
namespace {

std::string out(std::string_view session, std::string_view data) {
  return OutputMessage(session, data);
}

std::size_t sizeOf(std::string_view session, std::size_t dataLen) {
  return protocol::OutputMessageSize(session, dataLen);
}

std::vector<std::string> drain(SendQueue& q) {
  std::vector<std::string> all;
  std::vector<std::string> batch;
  while (q.PopBatch(batch, 1 << 20).any) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

// Output is never dropped: the queue asks once for a pause at its budget and once for the
// resume when the writer has taken it down to half.
TEST(SendQueue, PausesAtTheBudgetAndResumesAtHalf) {
  // Two sessions taking turns, so that no chunk joins another.
  const std::size_t one = sizeOf("a", 100);
  SendQueue q(10 * one);
  int pauses = 0;
  for (int i = 0; i < 30; ++i) {
    pauses += q.PushOutput(i % 2 ? "a" : "b", std::string(100, 'a' + i % 26));
  }
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(q.Paused());
  EXPECT_EQ(q.Bytes(), 30 * one);

  std::vector<std::string> batch;
  auto taken = q.PopBatch(batch, 10 * one);
  EXPECT_TRUE(taken.any);
  EXPECT_FALSE(taken.resume);  // 20 messages left: above half the budget
  EXPECT_EQ(batch.size(), 10u);
  taken = q.PopBatch(batch, 15 * one);
  EXPECT_TRUE(taken.resume);  // 5 left
  EXPECT_FALSE(q.Paused());
  taken = q.PopBatch(batch, 10 * one);
  EXPECT_FALSE(taken.resume);  // said once
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Bytes(), 0u);
}

// A batch takes whole messages, oldest first, and at least one even when it is larger.
TEST(SendQueue, BatchesTakeWholeMessagesInOrder) {
  SendQueue q;
  q.PushOutput("a", "one");
  q.PushOutput("b", std::string(5000, 'x'));
  q.PushOutput("a", "three");
  std::vector<std::string> batch;
  const std::size_t little = sizeOf("a", 3) + 1;
  ASSERT_TRUE(q.PopBatch(batch, little).any);
  EXPECT_EQ(batch, (std::vector<std::string>{out("a", "one"), out("b", std::string(5000, 'x'))}));
  ASSERT_TRUE(q.PopBatch(batch, little).any);
  EXPECT_EQ(batch, std::vector<std::string>{out("a", "three")});
  EXPECT_FALSE(q.PopBatch(batch, little).any);
  EXPECT_TRUE(batch.empty());
}

// A chunk joins the newest message still waiting when it is the same session's output, up to
// joinBytes of terminal bytes, byte for byte and in order; anything between, or a write that took
// the message, starts a new one. The queue counts the joined message's encoded size.
TEST(SendQueue, ChunksOfASessionJoinTheNewestWaitingMessage) {
  SendQueue q;
  std::string all;
  for (int i = 0; i < 256; ++i) {
    const std::string chunk(1, static_cast<char>(i));
    q.PushOutput("a", chunk);
    all += chunk;
  }
  q.PushOutput("b", "other");
  q.PushOutput("a", "after b");
  q.PushSessionList("list");
  q.PushOutput("a", "after the list");
  EXPECT_EQ(q.Bytes(), sizeOf("a", 256) + sizeOf("b", 5) + sizeOf("a", 7) + 4 + sizeOf("a", 14));
  EXPECT_EQ(drain(q),
            (std::vector<std::string>{out("a", all), out("b", "other"), out("a", "after b"), "list",
                                      out("a", "after the list")}));

  q.PushOutput("a", "taken");
  std::vector<std::string> batch;
  q.PopBatch(batch, 1 << 20);
  q.PushOutput("a", "next");
  EXPECT_EQ(drain(q), std::vector<std::string>{out("a", "next")});

  // Up to joinBytes: a chunk that would take a message past it starts the next.
  const std::string piece(SendQueue::joinBytes / 4, 'p');
  for (int i = 0; i < 5; ++i) q.PushOutput("a", piece);
  EXPECT_EQ(drain(q),
            (std::vector<std::string>{out("a", piece + piece + piece + piece), out("a", piece)}));
}

// A replay still waiting is replaced by the session's next one, which goes to the end; replays
// of other sessions and live output stay where they are. Session lists: the newest only.
TEST(SendQueue, NewerReplaysAndSessionListsReplaceTheWaitingOnes) {
  SendQueue q;
  q.PushReplay("a", {"a-history-1", "a-screen-1"});
  q.PushOutput("a", "a-live");
  q.PushSessionList("list-1");
  q.PushReplay("b", {"b-screen-1"});
  q.PushReplay("a", {"a-screen-2"});
  q.PushSessionList("list-2");
  EXPECT_EQ(q.Bytes(), sizeOf("a", 6) + std::string("b-screen-1"
                                                    "a-screen-2"
                                                    "list-2")
                                            .size());
  EXPECT_EQ(drain(q),
            (std::vector<std::string>{out("a", "a-live"), "b-screen-1", "a-screen-2", "list-2"}));

  // Once taken by the writer, a replay is no longer waiting: the next one comes after it.
  q.PushReplay("a", {"a-screen-3"});
  std::vector<std::string> batch;
  q.PopBatch(batch, 1);
  q.PushReplay("a", {"a-screen-4"});
  EXPECT_EQ(drain(q), std::vector<std::string>{"a-screen-4"});
}

// However often a replay of megabytes is asked for, one waits at a time.
TEST(SendQueue, RepeatedLargeReplaysStayBounded) {
  SendQueue q;
  const std::string big(4 << 20, 'r');
  for (int i = 0; i < 100; ++i) q.PushReplay("big", {big, "screen"});
  EXPECT_EQ(q.Bytes(), big.size() + 6);
}

// Output that streams on waits for more to join it, until `coalesce` after the last write (and
// then for the next chunk, for a while) or until enough is queued; output that answers the user,
// output after a quiet spell and every other message leave at once, and take what is held with
// them.
TEST(SendQueue, StreamingOutputWaitsBrieflyForMoreAndPromptOutputDoesNot) {
  using namespace std::chrono_literals;
  const auto t0 = SendQueue::clock::now();
  const auto window = SendQueue::coalesce;
  SendQueue q;
  std::vector<std::string> batch;

  // Nothing written yet: streaming output leaves at once.
  q.PushOutput("s", "first", false, t0);
  EXPECT_TRUE(q.Ready(t0));
  q.PopBatch(batch, 1 << 20, t0);

  // Soon after a write it waits, and so does more behind it, until the window ends.
  q.PushOutput("s", "a", false, t0 + window / 4);
  q.PushOutput("s", "b", false, t0 + window / 2);
  EXPECT_FALSE(q.Ready(t0 + window / 2));
  ASSERT_TRUE(q.HoldEnd());
  EXPECT_EQ(*q.HoldEnd(), t0 + window);
  EXPECT_FALSE(q.Ready(t0 + window - 1us));
  EXPECT_TRUE(q.Ready(t0 + window));
  // Past the window it goes with the next chunk, or at the latest `lateness` after the window.
  ASSERT_TRUE(q.LatestSend());
  EXPECT_EQ(*q.LatestSend(), t0 + window + SendQueue::lateness);

  // Prompt output leaves at once, with what was held before it.
  q.PushOutput("s", "echo", true, t0 + window / 2);
  EXPECT_TRUE(q.Ready(t0 + window / 2));
  EXPECT_FALSE(q.HoldEnd());
  EXPECT_FALSE(q.LatestSend());
  q.PopBatch(batch, 1 << 20, t0 + window / 2);
  EXPECT_EQ(batch, std::vector<std::string>{out("s", "abecho")});

  // After a quiet spell, streaming output leaves at once too.
  const auto later = t0 + window / 2 + window;
  q.PushOutput("s", "after a pause", false, later);
  EXPECT_TRUE(q.Ready(later));
  q.PopBatch(batch, 1 << 20, later);

  // A session list does not wait behind held output.
  q.PushOutput("s", "streaming", false, later + 1ms);
  EXPECT_FALSE(q.Ready(later + 1ms));
  q.PushSessionList("list");
  EXPECT_TRUE(q.Ready(later + 1ms));
  q.PopBatch(batch, 1 << 20, later + 1ms);

  // Nor does a queue that holds enough for a write of its own.
  const auto full = later + 1ms + window / 4;
  while (q.Bytes() < SendQueue::holdBytes) {
    EXPECT_FALSE(q.Ready(full));
    q.PushOutput("s", std::string(4096, 'x'), false, full);
  }
  EXPECT_TRUE(q.Ready(full));
  q.PopBatch(batch, 1 << 20, full);
  EXPECT_FALSE(q.Ready(full)) << "an empty queue has nothing to write";
}

}  // namespace
}  // namespace relay
