// The benchmark stand-in's server side: accept loop, the one live connection and its thread.
#include "support/standin/bench_peer.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/base64.hpp"
#include "support/standin/output_scan.hpp"
#include "support/standin/transport.hpp"

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Serves one WebSocket connection at a time on a background thread and measures what arrives on
// it. The acceptor, the connection and the handler map belong to that thread and need no lock,
// while the counters are shared with callers under mu. A message read is scanned, decoded, counted
// and given to its session's handler, or else counted as a hello or as other. Callers reach the
// loop through Call, which posts a function and waits a bounded time for its result. Start has to
// succeed before Call does anything, and Stop is final.
constexpr auto kCallBound = std::chrono::seconds(5);
// How long Stop lets the loop run dry after closing everything before it forces the loop to stop.
constexpr auto kDrainBound = std::chrono::seconds(2);
// Scrollback replays can be large; anything the bridge sends is welcome.
constexpr std::size_t kReadLimit = std::size_t{64} << 20;
// Only the start of the message is compared, so a hello counts whatever its payload holds.
constexpr std::string_view kHelloPrefix = R"({"type":"bridge_hello")";

}  // namespace

namespace detail {

class BenchCore;

// The connection of one bridge; lives on the peer's thread.
class BenchConn : public std::enable_shared_from_this<BenchConn> {
 public:
  BenchConn(BenchCore& core, tcp::socket socket, asio::ssl::context* tls)
      : core_(core), ws_(std::move(socket), tls) {}

  void Start();
  void Enqueue(std::string text);
  // Ends the connection below the WebSocket layer, without a close frame; over_ is set first so
  // that nothing more is queued or written.
  void Close() {
    over_ = true;
    ws_.next_layer().Close();
  }

 private:
  void OnTlsHandshake(error_code ec);
  void OnAccepted(error_code ec);
  void ReadNext();
  void OnMessage(error_code ec, std::size_t n);
  void WriteNext();
  void OnWritten(error_code ec, std::size_t);

  BenchCore& core_;
  websocket::stream<Transport> ws_;
  beast::flat_buffer buffer_;
  std::string decoded_;  // reused for every chunk
  std::deque<std::string> outbox_;
  bool writing_ = false;
  // Set by Close or by a failed read or write and never cleared; from then on Enqueue drops its
  // text.
  bool over_ = false;
};

class BenchCore {
 public:
  // The thread uses the members below, so it must be joined before they are destroyed.
  ~BenchCore() { Stop(); }

  errs::Error Start(const StartOptions& options);
  void Stop();

  // Runs f on the peer's thread and returns its result; nothing if that did not happen in time.
  template <class F>
  auto Call(F f) -> std::optional<std::invoke_result_t<F&>>;

  // Peer's thread only.
  void OnOutput(std::string_view message, std::string& decoded, BenchClock::time_point at);
  void OnOther(std::string_view message);
  // Compares first because a replaced connection's read can fail after current_ already points at
  // its successor, which must stay.
  void Forget(BenchConn* conn) {
    if (current_.get() == conn) current_.reset();
  }

  std::uint16_t port = 0;
  bool tls = false;
  std::shared_ptr<BenchConn> current_;                              // the live connection, if any
  std::map<std::string, BenchPeer::Handler, std::less<>> handlers;  // peer's thread only

  mutable std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::size_t hellos = 0;
  std::uint64_t others = 0;
  std::map<std::string, SessionCounters, std::less<>> counters;

 private:
  void AcceptNext();

  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{ioc_};
  std::optional<asio::ssl::context> tlsContext_;
  std::thread thread_;
  std::thread::id threadId_;
  // Set when the thread leaves the loop; it gives Stop a wait with a time limit, which join does
  // not have.
  std::promise<void> finished_;
  std::future<void> finishedFuture_ = finished_.get_future();
  bool started_ = false;  // under mu
  bool stopped_ = false;  // under mu
};

// ---------------------------------------------------------------------------------------------
// BenchConn

void BenchConn::Start() {
  if (auto* tls = ws_.next_layer().Tls()) {
    tls->async_handshake(asio::ssl::stream_base::server,
                         beast::bind_front_handler(&BenchConn::OnTlsHandshake, shared_from_this()));
    return;
  }
  // A plain connection enters the same path as a finished handshake, with an empty error code.
  OnTlsHandshake({});
}

void BenchConn::OnTlsHandshake(error_code ec) {
  if (ec) {
    core_.Forget(this);
    return;
  }
  // Turns off the handshake and idle timeouts and the keep-alive pings, so a quiet benchmark is
  // neither cut off nor disturbed by extra frames. It is set before the accept, which the
  // handshake timeout would cover.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws_.read_message_max(kReadLimit);
  ws_.async_accept(beast::bind_front_handler(&BenchConn::OnAccepted, shared_from_this()));
}

void BenchConn::OnAccepted(error_code ec) {
  if (ec) {
    core_.Forget(this);
    return;
  }
  ReadNext();
}

// One read is outstanding at a time, and the next starts only after the message is handled, which
// is why buffer_ and decoded_ can be reused.
void BenchConn::ReadNext() {
  ws_.async_read(buffer_, beast::bind_front_handler(&BenchConn::OnMessage, shared_from_this()));
}

void BenchConn::OnMessage(error_code ec, std::size_t) {
  if (ec) {
    over_ = true;
    // This may drop the core's reference to the connection; the one bound into the running
    // callback keeps the object alive until it returns.
    core_.Forget(this);
    return;
  }
  // Taken before scanning and decoding, so their cost does not count towards the arrival time.
  const auto at = BenchClock::now();
  // A flat buffer holds the whole message in one piece.
  const auto bytes = buffer_.cdata();
  const std::string_view message(static_cast<const char*>(bytes.data()), bytes.size());
  if (message.starts_with(R"({"type":"output")")) {
    core_.OnOutput(message, decoded_, at);
  } else {
    core_.OnOther(message);
  }
  // The message and the session name given to the handler are views into this buffer, so it is
  // emptied only after the handler has returned.
  buffer_.consume(buffer_.size());
  ReadNext();
}

void BenchConn::Enqueue(std::string text) {
  if (over_) return;
  outbox_.push_back(std::move(text));
  // Beast allows one write at a time, so while one is running the text just waits in outbox_ and
  // OnWritten picks it up.
  if (!writing_) WriteNext();
}

void BenchConn::WriteNext() {
  if (outbox_.empty() || over_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // The write refers to the string in the deque without copying it. Adding at the back leaves that
  // string in place, and it is removed only in OnWritten.
  ws_.async_write(asio::buffer(outbox_.front()),
                  beast::bind_front_handler(&BenchConn::OnWritten, shared_from_this()));
}

void BenchConn::OnWritten(error_code ec, std::size_t) {
  outbox_.pop_front();
  writing_ = false;
  if (ec) {
    over_ = true;
    outbox_.clear();
    return;
  }
  WriteNext();
}

// ---------------------------------------------------------------------------------------------
// BenchCore

errs::Error BenchCore::Start(const StartOptions& options) {
  {
    std::lock_guard lock(mu);
    if (started_ || stopped_) return errs::Error::New("the bench peer can only be started once");
  }
  if (options.tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    error_code ec;
    ctx.use_certificate_chain_file(options.certFile, ec);
    if (ec) return errs::Error::FromCode(ec, "loading " + options.certFile + ": " + ec.message());
    ctx.use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
    if (ec) return errs::Error::FromCode(ec, "loading " + options.keyFile + ": " + ec.message());
    // Stored only once both files have loaded; AcceptNext takes a filled tlsContext_ as the sign
    // to serve TLS.
    tlsContext_.emplace(std::move(ctx));
  }
  error_code ec;
  // Port 0 lets the system choose a free port, which is read back after listen.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Error::FromCode(ec, "listening on 127.0.0.1: " + ec.message());
  port = acceptor_.local_endpoint(ec).port();
  tls = options.tls;

  // Keeps run() from returning when no operation is pending; the task posted by Stop releases it.
  work_.emplace(ioc_.get_executor());
  AcceptNext();
  thread_ = std::thread([this] {
    try {
      ioc_.run();
    } catch (const std::exception&) {
      // A handler threw: the peer stops serving, and the waits of the benchmark time out.
    }
    finished_.set_value();
  });
  threadId_ = thread_.get_id();
  std::lock_guard lock(mu);
  started_ = true;
  return {};
}

// Must not run on the peer's thread, since it joins that thread. Later calls return at once, so
// both destructors can call it.
void BenchCore::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    stopped_ = true;
  }
  if (!thread_.joinable()) return;
  // Posted because these members belong to the loop's thread. As stopped_ was set under mu
  // beforehand, no Call can post anything after this task.
  asio::post(ioc_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    if (current_) current_->Close();
    current_.reset();
    handlers.clear();
    work_.reset();
  });
  // If the loop has already ended through an exception, the future is ready and the posted task
  // simply never runs.
  if (finishedFuture_.wait_for(kDrainBound) != std::future_status::ready) ioc_.stop();
  thread_.join();
}

template <class F>
auto BenchCore::Call(F f) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Posting and waiting here would block the very loop that has to run f.
  if (std::this_thread::get_id() == threadId_) return f();
  // Shared with the posted task, which may still run after this call has timed out. For the same
  // reason f must not refer to the caller's locals.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(mu);
    if (!started_ || stopped_) return std::nullopt;
    asio::post(ioc_, [done, f = std::move(f)]() mutable { done->set_value(f()); });
  }
  if (result.wait_for(kCallBound) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {  // the loop stopped before it got to f
    return std::nullopt;
  }
}

void BenchCore::AcceptNext() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    // Closing the acceptor gives this error; not accepting again lets the loop run dry. After
    // other errors accepting goes on.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Without this, small messages could be held back to be merged, which would distort measured
      // latencies.
      socket.set_option(tcp::no_delay(true), ec);
      // One bridge at a time: a new connection replaces the old one.
      if (current_) current_->Close();
      current_ = std::make_shared<BenchConn>(*this, std::move(socket),
                                             tlsContext_ ? &*tlsContext_ : nullptr);
      // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
      // already.
      current_->Start();
    }
    AcceptNext();
  });
}

void BenchCore::OnOutput(std::string_view message, std::string& decoded,
                         BenchClock::time_point at) {
  auto fields = ScanOutput(message);
  // Output that does not scan or decode is counted as other and never reaches a handler.
  if (!fields || protocol::Base64Decode(fields->data, decoded)) {
    OnOther(message);
    return;
  }
  {
    std::lock_guard lock(mu);
    auto it = counters.find(fields->session);
    if (it == counters.end())
      it = counters.emplace(std::string(fields->session), SessionCounters{}).first;
    SessionCounters& c = it->second;
    ++c.messages;
    // For example, {"type":"output","payload":{"session":"a","data":"YWJj"}} adds 57 wire bytes
    // and 3 data bytes ("abc").
    c.wireBytes += message.size();
    c.dataBytes += decoded.size();
    c.last = at;
  }
  // Runs after mu is released, so a handler can read the counters without deadlock and finds its
  // own chunk already counted.
  if (auto h = handlers.find(fields->session); h != handlers.end()) {
    h->second(OutputChunk{fields->session, decoded, message.size(), at});
  }
}

void BenchCore::OnOther(std::string_view message) {
  {
    std::lock_guard lock(mu);
    if (message.starts_with(kHelloPrefix)) {
      ++hellos;
    } else {
      ++others;
    }
  }
  cv.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public face

BenchPeer::BenchPeer() : core_(std::make_shared<detail::BenchCore>()) {}

BenchPeer::~BenchPeer() {
  core_->Stop();
}

errs::Error BenchPeer::Start(const StartOptions& options) {
  return core_->Start(options);
}

std::string BenchPeer::Url() const {
  return std::string(core_->tls ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(core_->port);
}

bool BenchPeer::WaitHellos(std::size_t count, Millis timeout) {
  std::unique_lock lock(core_->mu);
  // Returns at once if enough hellos have already come. The count runs over all connections and is
  // never reset.
  return core_->cv.wait_for(lock, timeout, [&] { return core_->hellos >= count; });
}

std::optional<BenchClock::time_point> BenchPeer::Send(std::string text) {
  auto sent = core_->Call(
      [c = core_.get(), t = std::move(text)]() mutable -> std::optional<BenchClock::time_point> {
        if (!c->current_) return std::nullopt;
        const auto at = BenchClock::now();
        c->current_->Enqueue(std::move(t));
        return at;
      });
  // The outer optional is empty when the call did not run in time, the inner one when no bridge
  // was connected; both become nothing here.
  return sent ? *sent : std::nullopt;
}

BenchClock::time_point BenchPeer::SendFromHandler(std::string text) {
  const auto at = BenchClock::now();
  // Touches current_ directly, hence the peer's thread only. Without a connection the text is
  // dropped, yet a time is still returned.
  if (core_->current_) core_->current_->Enqueue(std::move(text));
  return at;
}

bool BenchPeer::SetHandler(const std::string& session, Handler handler) {
  return core_
      ->Call([c = core_.get(), session, h = std::move(handler)]() mutable {
        if (h) {
          c->handlers[session] = std::move(h);
        } else {
          c->handlers.erase(session);
        }
        return true;
      })
      .value_or(false);
}

SessionCounters BenchPeer::Counters(std::string_view session) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->counters.find(session);
  // An unknown session gives zeros and adds no entry, so asking does not change
  // SessionsWithOutput.
  return it == core_->counters.end() ? SessionCounters{} : it->second;
}

std::size_t BenchPeer::SessionsWithOutput() const {
  std::lock_guard lock(core_->mu);
  return core_->counters.size();
}

std::uint64_t BenchPeer::OtherMessages() const {
  std::lock_guard lock(core_->mu);
  return core_->others;
}

}  // namespace standin
