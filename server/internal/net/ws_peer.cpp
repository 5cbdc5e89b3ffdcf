#include "net/ws_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <utility>

#include "net/await.hpp"
#include "net/bursts.hpp"
#include "net/frame.hpp"

namespace net {

namespace websocket = boost::beast::websocket;

// The most framed into one gathered write before it leaves (one message more may go over it).
constexpr std::size_t kGathered = 256 * 1024;

WsPeer::WsPeer(std::unique_ptr<WebSocket> ws, WsLimits limits)
    : executor_(ws->get_executor()),
      ws_(std::move(ws)),
      limits_(limits),
      wake_(executor_, std::chrono::steady_clock::time_point::max()),
      deadline_(executor_) {}

WsPeer::~WsPeer() = default;

void WsPeer::Start(Request request) {
  boost::asio::co_spawn(executor_, run(std::move(request)), boost::asio::detached);
}

bool WsPeer::Send(std::string text, std::uint64_t tag) {
  if (ended_ || closing_ || queuedBytes_ >= limits_.queueBytes) return false;
  return Send(std::make_shared<const std::string>(std::move(text)), tag);
}

bool WsPeer::Send(std::shared_ptr<const std::string> text, std::uint64_t tag) {
  if (ended_ || closing_ || queuedBytes_ >= limits_.queueBytes) return false;
  queuedBytes_ += text->size();
  queue_.push_back({std::move(text), tag});
  wakeWriter();
  return true;
}

bool WsPeer::SendUncounted(std::shared_ptr<const std::string> text, std::uint64_t tag) {
  if (ended_ || closing_) return false;
  queue_.push_back({std::move(text), tag, false});
  wakeWriter();
  return true;
}

bool WsPeer::SendNumbered(std::uint32_t number, std::shared_ptr<const std::string> bytes,
                          std::uint64_t tag, bool counted) {
  if (ended_ || closing_ || (counted && queuedBytes_ >= limits_.queueBytes)) return false;
  Queued q{std::move(bytes), tag, counted, true, number};
  if (counted) queuedBytes_ += q.Size();
  queue_.push_back(std::move(q));
  wakeWriter();
  return true;
}

void WsPeer::forget(const Queued& q) noexcept {
  if (q.counted) queuedBytes_ -= q.Size();
}

bool WsPeer::SendReplacing(std::string text, std::uint64_t tag) {
  if (ended_ || closing_) return false;
  for (auto& q : queue_) {
    if (q.tag == tag) {
      forget(q);
      queuedBytes_ += text.size();
      q.text = std::make_shared<const std::string>(std::move(text));
      q.counted = true;
      q.numbered = false;
      return true;
    }
  }
  queuedBytes_ += text.size();
  queue_.push_back({std::make_shared<const std::string>(std::move(text)), tag});
  wakeWriter();
  return true;
}

std::size_t WsPeer::DropQueued(std::uint64_t tag) {
  std::size_t dropped = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->tag == tag) {
      forget(*it);
      it = queue_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void WsPeer::Close(std::uint16_t code, std::string reason) {
  if (ended_ || closing_) return;
  closing_ = true;
  closeCode_ = code;
  // A close frame's reason has room for 123 bytes.
  if (reason.size() > 123) reason.resize(123);
  closeReason_ = std::move(reason);
  wakeWriter();
}

void WsPeer::wakeWriter() {
  // A writer that is writing looks at the queue again before it waits.
  if (!writerWaiting_ || wakeDeferred_) return;
  Bursts::Here().Wake(executor_, weak_from_this(), &wake_, &wakeDeferred_);
}

void WsPeer::Abort() noexcept {
  ws_->next_layer().Close();
  wake_.cancel();
}

void WsPeer::end() noexcept {
  if (ended_) return;
  ended_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  ws_->next_layer().Close();
  wake_.cancel();
  deadline_.cancel();
}

boost::asio::awaitable<void> WsPeer::run(Request request) {
  auto self = shared_from_this();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);  // also bounds the closing handshake
  timeouts.idle_timeout = limits_.silence;
  timeouts.keep_alive_pings = true;  // a ping at half the silence limit
  ws_->set_option(timeouts);
  ws_->read_message_max(limits_.maxMessage);
  ws_->text(true);
  auto [acceptErr] = co_await ws_->async_accept(request, asTuple);
  if (acceptErr) {
    end();
    OnEnd();
    co_return;
  }
  boost::asio::co_spawn(executor_, write(), boost::asio::detached);
  OnOpen();

  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_->async_read(buffer, asTuple);
    if (ec || ended_) break;
    auto data = buffer.cdata();
    OnMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
    // A large message's buffer is not kept for an idle connection.
    if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
    if (ended_) break;
  }
  end();
  OnEnd();
}

boost::asio::awaitable<void> WsPeer::write() {
  auto self = shared_from_this();
  while (!ended_) {
    if (queue_.empty()) {
      if (closing_) {
        std::uint64_t generation = ++writeGeneration_;
        deadline_.expires_after(limits_.writeWait);
        deadline_.async_wait([this, self, generation](boost::system::error_code ec) {
          if (!ec && generation == writeGeneration_) Abort();
        });
        websocket::close_reason reason;
        reason.code = closeCode_;
        reason.reason = closeReason_;
        co_await ws_->async_close(reason, asTuple);
        deadline_.cancel();
        co_return;  // the reader sees the peer's answer, or the end
      }
      if (!writerIdle_) {
        writerIdle_ = true;
        OnDrained();
        continue;  // OnDrained may have queued more
      }
      writerWaiting_ = true;
      co_await wake_.async_wait(asTuple);
      writerWaiting_ = false;
      continue;
    }
    writerIdle_ = false;
    std::uint64_t generation = ++writeGeneration_;
    deadline_.expires_after(limits_.writeWait);
    deadline_.async_wait([this, self, generation](boost::system::error_code ec) {
      if (!ec && generation == writeGeneration_) Abort();
    });
    // What is queued leaves together: each message is framed into the stream's held bytes, and
    // one gathered write sends them all, under the same deadline as one message had. Beast
    // writes one message per operation, each a completion on the loop; its own frames (pongs,
    // pings, the close) still go through it, whole, in order with these.
    Stream& stream = ws_->next_layer();
    stream.Hold();
    while (!queue_.empty() && stream.Held() < kGathered && ws_->is_open()) {
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      forget(next);
      char head[kFrameHeadMost + 4];
      std::size_t headSize = FrameHead(head, next.numbered, next.Size());
      if (next.numbered) {
        for (int i = 0; i < 4; ++i)
          head[headSize++] = static_cast<char>(next.number >> (24 - 8 * i));
      }
      stream.Append(std::string_view(head, headSize), *next.text);
    }
    boost::system::error_code ec = co_await stream.Flush();
    ++writeGeneration_;
    deadline_.cancel();
    if (ec) {
      Abort();
      co_return;
    }
  }
}

}  // namespace net
