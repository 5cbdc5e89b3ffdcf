// Reading a terminal on an event loop: every byte in order, the end once, and a descriptor that
// stays open exactly as long as someone needs it.
#include "relay/pty_stream.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A terminal pair: the master shared as the bridge holds it, the slave written raw by the test.
class PtyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int m = -1;
    int s = -1;
    ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    slave_ = sys::UniqueFd(s);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    masterFd_ = m;
    master_ = std::make_shared<tmux::SharedFd>(sys::UniqueFd(m));
  }

  std::shared_ptr<PtyStream> open() {
    auto s = PtyStream::Open(
        ioc_.get_executor(), tmux::FdLease(master_),
        [this](std::string_view data) {
          EXPECT_LE(data.size(), PtyStream::readSize);
          EXPECT_FALSE(data.empty());
          got_.append(data);
          ++chunks_;
        },
        [this](const errs::Error& err) { ends_.push_back(err.Text()); });
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  void write(const std::string& data) {
    ASSERT_EQ(::write(slave_.get(), data.data(), data.size()), ssize_t(data.size()));
  }

  // Runs the loop until pred holds, for at most 5 s.
  bool runUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      ioc_.restart();
      ioc_.run_for(10ms);
    }
    return pred();
  }

  boost::asio::io_context ioc_{1};
  sys::UniqueFd slave_;
  int masterFd_ = -1;
  std::shared_ptr<tmux::SharedFd> master_;
  std::string got_;
  int chunks_ = 0;
  std::vector<std::string> ends_;
};

TEST_F(PtyStreamTest, EveryByteInOrderThenTheHangUpOnce) {
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_NE(::fcntl(masterFd_, F_GETFL) & O_NONBLOCK, 0);
  // More than the terminal holds at once, so the writer waits on the reader; the last part
  // comes with nothing after it to wake the reader again.
  std::string first(20000, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 + 13);
  std::thread writer([&] { write(first); });
  stream->Start();
  const bool all = runUntil([&] { return got_.size() == first.size(); });
  writer.join();
  ASSERT_TRUE(all) << got_.size();
  EXPECT_TRUE(got_ == first);
  EXPECT_GE(chunks_, 5);

  write("tail");
  ASSERT_TRUE(runUntil([&] { return got_.size() == first.size() + 4; }));
  EXPECT_EQ(got_.substr(first.size()), "tail");

  slave_.reset();
  ASSERT_TRUE(runUntil([&] { return !ends_.empty(); }));
  EXPECT_EQ(ends_, std::vector<std::string>{"read /dev/ptmx: Input/output error"});
  stream->Stop();
  ioc_.restart();
  ioc_.run_for(50ms);
  EXPECT_EQ(ends_.size(), 1u) << "ended twice";
  // The stream let go of its lease: Close now closes the master at once.
  master_->Close();
  EXPECT_FALSE(isOpen(masterFd_));
}

// The last bytes and the hang-up arrive together, before the loop looks: the bytes still come,
// then the end.
TEST_F(PtyStreamTest, BytesFollowedAtOnceByTheHangUp) {
  auto stream = open();
  ASSERT_TRUE(stream);
  stream->Start();
  ioc_.restart();
  ioc_.run_for(20ms);
  write("last words");
  slave_.reset();
  ASSERT_TRUE(runUntil([&] { return !ends_.empty(); }));
  EXPECT_EQ(got_, "last words");
  EXPECT_EQ(ends_, std::vector<std::string>{"read /dev/ptmx: Input/output error"});
}

TEST_F(PtyStreamTest, StopEndsOnceAndKeepsTheMasterUntilThen) {
  auto stream = open();
  ASSERT_TRUE(stream);
  stream->Start();
  write("before");
  ASSERT_TRUE(runUntil([&] { return got_ == "before"; })) << got_;

  // The terminal is closed while the stream still waits on it: the descriptor stays open until
  // the stream has let go of it, so its number cannot be reused under the event loop.
  master_->Close();
  EXPECT_TRUE(isOpen(masterFd_));
  stream->Stop();
  stream->Stop();
  ASSERT_TRUE(runUntil([&] { return !ends_.empty(); }));
  ioc_.restart();
  ioc_.run_for(50ms);
  EXPECT_EQ(ends_, std::vector<std::string>{"read /dev/ptmx: file already closed"});
  EXPECT_EQ(got_, "before");
  EXPECT_FALSE(isOpen(masterFd_));
}

// A stream left waiting when its loop goes away (the bridge ending) is released with it, end
// unannounced, and its lease ends.
TEST_F(PtyStreamTest, GoesWithItsLoop) {
  {
    boost::asio::io_context loop{1};
    auto s = PtyStream::Open(
        loop.get_executor(), tmux::FdLease(master_), [](std::string_view) {},
        [this](const errs::Error& err) { ends_.push_back(err.Text()); });
    ASSERT_TRUE(s) << s.error().Text();
    (*s)->Start();
    loop.run_for(20ms);
    (*s)->Stop();
  }
  EXPECT_TRUE(ends_.empty());
  master_->Close();
  EXPECT_FALSE(isOpen(masterFd_));
}

TEST_F(PtyStreamTest, OpenAfterCloseFails) {
  master_->Close();
  auto s = PtyStream::Open(
      ioc_.get_executor(), tmux::FdLease(master_), [](std::string_view) {},
      [](const errs::Error&) {});
  EXPECT_EQ(s ? "<opened>" : s.error().Text(), "read /dev/ptmx: file already closed");
}

}  // namespace
}  // namespace relay
