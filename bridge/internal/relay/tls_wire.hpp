// The socket as the TLS layer sees it. The encrypted bytes of a synchronous write are gathered
// here, so that a batch of records leaves in one send instead of one send per record; the TLS
// layer's own asynchronous writes (the handshake, a pong) queue behind what is gathered and
// complete once they are on the network. Bytes leave in the order they were encrypted.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "relay/append_buffers.hpp"
#include "relay/send_now.hpp"

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace relay {

class TlsWire {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  explicit TlsWire(boost::asio::ip::tcp::socket& sock) : st_(std::make_shared<State>(sock)) {}
  // Sends under way complete with operation_aborted once the socket is closed; by then they
  // touch only the state they share, never the socket.
  ~TlsWire() { st_->sock = nullptr; }
  TlsWire(const TlsWire&) = delete;
  TlsWire& operator=(const TlsWire&) = delete;

  executor_type get_executor() noexcept { return st_->sock->get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return st_->sock->lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return st_->sock->async_read_some(buffers, std::forward<Token>(token));
  }

  // Never used: the TLS layer is only read asynchronously.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }

  // Gathered, to be sent by SendNow or async_drain.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    return AppendBuffers(st_->out, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const std::size_t n = AppendBuffers(st_->out, b);
          enqueue(Handler(std::move(handler)), n);
        },
        token, buffers);
  }

  // Completes once everything written so far is on the network, or the first error.
  template <class Token>
  auto async_drain(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { enqueue(Handler(std::move(handler)), 0); }, token);
  }

  // Sends what the socket takes without waiting; true when nothing is left to send. Only while
  // no send is under way (see Busy). What is left, or a write error, is for async_drain.
  bool SendNow() {
    State& st = *st_;
    if (st.sending || !st.waiting.empty() || st.failed) return false;
    if (st.out.empty()) return true;
    boost::system::error_code ec;
    st.out.erase(0, relay::SendNow(*st.sock, boost::asio::buffer(st.out), ec));
    return st.out.empty();
  }

  // Whether bytes wait to be sent or a send is under way.
  bool Busy() const noexcept { return st_->sending || !st_->out.empty() || !st_->waiting.empty(); }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  struct State {
    explicit State(boost::asio::ip::tcp::socket& s) : sock(&s) {}
    boost::asio::ip::tcp::socket* sock;  // gone with the wire
    std::string out;                     // gathered, not yet being sent
    std::string inFlight;                // being sent
    bool sending = false;
    boost::system::error_code failed;  // the first failed send; every later write fails with it
    // Writes waiting for their bytes to be sent, in order; the first `covered` are in inFlight.
    std::vector<std::pair<Handler, std::size_t>> waiting;
    std::size_t covered = 0;
  };

  void enqueue(Handler h, std::size_t n) {
    if (st_->failed) {
      boost::asio::post(st_->sock->get_executor(),
                        boost::asio::append(std::move(h), st_->failed, std::size_t{0}));
      return;
    }
    st_->waiting.emplace_back(std::move(h), n);
    if (!st_->sending) pump(st_);
  }

  // Sends everything gathered, then completes the writes it covered; repeats while more came.
  static void pump(const std::shared_ptr<State>& st) {
    st->inFlight.swap(st->out);
    st->out.clear();
    st->covered = st->waiting.size();
    st->sending = true;
    boost::asio::async_write(*st->sock, boost::asio::buffer(st->inFlight),
                             [st](boost::system::error_code ec, std::size_t) { sent(st, ec); });
  }

  static void sent(const std::shared_ptr<State>& st, boost::system::error_code ec) {
    st->sending = false;
    st->inFlight.clear();
    if (!ec && st->sock == nullptr) ec = boost::asio::error::operation_aborted;
    if (ec) st->failed = ec;
    // A failure fails every write waiting, covered or not.
    const auto count = static_cast<std::ptrdiff_t>(ec ? st->waiting.size() : st->covered);
    std::vector<std::pair<Handler, std::size_t>> done(
        std::make_move_iterator(st->waiting.begin()),
        std::make_move_iterator(st->waiting.begin() + count));
    st->waiting.erase(st->waiting.begin(), st->waiting.begin() + count);
    if (ec) {
      st->out.clear();
    } else if (!st->waiting.empty() || !st->out.empty()) {
      // Before the completions, so that writes they start queue behind this one.
      pump(st);
    }
    for (auto& [h, n] : done) std::move(h)(ec, ec ? 0 : n);
  }

  std::shared_ptr<State> st_;
};

}  // namespace relay
