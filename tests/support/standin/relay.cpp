// The relay stand-in's server side: the accept loop, one session per connection, and the thread
// they all run on. The only file that instantiates Beast's WebSocket stream for the stand-in.
#include "support/standin/relay.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/standin/transport.hpp"

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long an action handed to the stand-in's thread may take before the caller gives up.
constexpr auto kCallBound = std::chrono::seconds(5);
// How long stopping waits for the connections to wind down before it stops the loop outright.
constexpr auto kDrainBound = std::chrono::seconds(2);
constexpr std::string_view kBridgePath = "/ws/bridge";

void Debug(const std::string& text) {
  static const bool on = std::getenv("STANDIN_DEBUG") != nullptr;
  if (on) std::fprintf(stderr, "[standin] %s\n", text.c_str());
}

std::string Str(beast::string_view s) {
  return std::string(s.data(), s.size());
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// What the test chose for the connections to come; copied into each session when it is accepted.
struct ConnSettings {
  bool raw = false;
  unsigned rejectStatus = 0;
  bool silent = false;
};

// One send waiting its turn.
struct Outgoing {
  enum class Kind { kText, kBinary, kPing, kClose, kRaw };
  Kind kind = Kind::kRaw;
  std::string data;  // message, ping payload, close reason, or the bytes themselves
  std::uint16_t code = 0;
};

class Core;

// One accepted TCP connection. Everything but the fields under mu runs on the stand-in's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, int id, tcp::socket socket, asio::ssl::context* tls, ConnSettings settings)
      : raw(settings.raw), core_(core), id_(id), settings_(settings), ws_(std::move(socket), tls) {}

  void Start();
  bool Enqueue(Outgoing out);
  void Drop(bool reset) { ws_.next_layer().Close(reset); }
  void Stall(bool on) { ws_.next_layer().Stall(on); }
  void Shutdown() { End("the stand-in is stopping"); }

  // Fixed before the connection is handed to the test.
  UpgradeRequest request;
  unsigned status = 0;
  const bool raw;

  // Shared with the test's threads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> messages;
  std::deque<Frame> frames;
  std::deque<std::string> pings;
  std::deque<std::string> pongs;
  std::size_t pingCount = 0;
  std::size_t pongCount = 0;
  std::optional<CloseInfo> closed;  // set by the peer's close frame, else when the connection ends
  bool ended = false;               // the TCP connection is over
  std::size_t unwritten = 0;        // sends queued and not yet written
  bool writeFailed = false;         // a write failed; nothing more is sent

 private:
  using Self = std::shared_ptr<Session>;

  void OnTlsHandshake(error_code ec);
  void ReadRequest();
  void OnRequest(error_code ec, std::size_t);
  void Reject(unsigned code);
  void OnRejectWritten(error_code ec, std::size_t);
  void Upgrade();
  void OnUpgraded(error_code ec);
  void ReadMessage();
  void OnMessage(error_code ec, std::size_t);
  void OnControl(websocket::frame_type kind, beast::string_view payload);
  void ReadRaw();
  void OnRawBytes(error_code ec, std::size_t n);
  void WriteNext();
  void OnWritten(error_code ec, std::size_t) { OnSent(ec); }
  void OnSent(error_code ec);
  void FailWrites();
  void NoteClose(CloseInfo info);
  void Deliver();
  void End(const std::string& why);
  void Log(const std::string& text) const { Debug("conn " + std::to_string(id_) + ": " + text); }

  Core& core_;
  const int id_;
  const ConnSettings settings_;
  websocket::stream<Transport> ws_;
  beast::flat_buffer buffer_;            // the upgrade request, then each message
  http::request<http::empty_body> req_;  // the upgrade request
  std::string rejectText_;               // the rejection answer while it is written
  std::array<char, 16384> chunk_{};      // raw mode: one read from the socket
  std::string rawBytes_;                 // raw mode: bytes not yet parsed into frames
  std::deque<Outgoing> outbox_;          // sends in order; the front one is being written
  bool writing_ = false;                 // a write of outbox_.front() is under way
  bool writesBroken_ = false;            // a write failed or was abandoned; no more sends
  bool closing_ = false;                 // normal mode: Beast's closing handshake is under way
  bool sentClose_ = false;               // raw mode: our close frame has been written
  bool gotClose_ = false;                // the peer's close frame has arrived
  bool over_ = false;                    // End() ran
};

// The listening socket, the thread and everything shared by the connections.
class Core {
 public:
  ~Core() { Stop(); }

  errs::Error Start(const StartOptions& options);
  void Stop();

  // Runs f on the stand-in's thread and returns its result; nothing when the stand-in is not
  // running or f did not finish within kCallBound.
  template <class F>
  auto Call(F f) -> std::optional<std::invoke_result_t<F&>>;

  // Changes the settings for connections to come (directly while no thread runs).
  template <class F>
  void Configure(F f);

  void Deliver(std::shared_ptr<Session> s);
  void NoteTlsFailure();
  std::shared_ptr<Session> WaitAccepted(Millis timeout);

  std::uint16_t port = 0;  // fixed by Start
  bool tls = false;        // fixed by Start
  ConnSettings next;       // stand-in's thread only (once started)

  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t connections = 0;
  std::size_t tlsFailures = 0;

 private:
  void AcceptNext();
  void Run();

  asio::io_context ioc_{1};  // first: the sockets below and in sessions must go before it
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{ioc_};
  std::optional<asio::ssl::context> tlsContext_;
  std::vector<std::weak_ptr<Session>> sessions_;  // for Stop; stand-in's thread only
  int nextId_ = 0;
  std::thread thread_;
  std::thread::id threadId_;
  std::promise<void> finished_;  // set when the loop has returned
  std::future<void> finishedFuture_ = finished_.get_future();

  // Under mu:
  std::deque<std::shared_ptr<Session>> accepted_;  // handed out by WaitAccepted
  bool started_ = false;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Session

void Session::Start() {
  Log("TCP connection accepted");
  if (auto* tls = ws_.next_layer().Tls()) {
    tls->async_handshake(asio::ssl::stream_base::server,
                         beast::bind_front_handler(&Session::OnTlsHandshake, shared_from_this()));
    return;
  }
  ReadRequest();
}

void Session::OnTlsHandshake(error_code ec) {
  if (ec) {
    core_.NoteTlsFailure();
    End("TLS handshake failed: " + ec.message());
    return;
  }
  ReadRequest();
}

void Session::ReadRequest() {
  http::async_read(ws_.next_layer(), buffer_, req_,
                   beast::bind_front_handler(&Session::OnRequest, shared_from_this()));
}

void Session::OnRequest(error_code ec, std::size_t) {
  if (ec) {
    End("reading the upgrade request failed: " + ec.message());
    return;
  }
  request.method = Str(req_.method_string());
  request.target = Str(req_.target());
  request.version = req_.version();
  for (const auto& field : req_) {
    request.headers.push_back(Header{Str(field.name_string()), Str(field.value())});
  }
  Log(request.method + " " + request.target);

  if (settings_.silent) {
    // Keep reading (and ignoring) only to notice when the peer gives up.
    Deliver();
    ReadRaw();
    return;
  }
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != kBridgePath) {
    Reject(404);
    return;
  }
  if (settings_.rejectStatus != 0) {
    Reject(settings_.rejectStatus);
    return;
  }
  Upgrade();
}

void Session::Reject(unsigned code) {
  status = code;
  rejectText_ = "HTTP/1.1 " + std::to_string(code) + " " +
                Str(http::obsolete_reason(http::int_to_status(code))) +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  asio::async_write(ws_.next_layer(), asio::buffer(rejectText_),
                    beast::bind_front_handler(&Session::OnRejectWritten, shared_from_this()));
}

void Session::OnRejectWritten(error_code ec, std::size_t) {
  Deliver();
  End(ec ? "writing the rejection failed: " + ec.message()
         : "upgrade rejected with " + std::to_string(status));
}

void Session::Upgrade() {
  // The stand-in keeps no deadlines of its own; tests decide when a connection is over.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  // One frame per message, so what the peer gets is predictable.
  ws_.auto_fragment(false);
  ws_.set_option(websocket::stream_base::decorator(
      [this](websocket::response_type& res) { status = res.result_int(); }));
  ws_.async_accept(req_, beast::bind_front_handler(&Session::OnUpgraded, shared_from_this()));
}

void Session::OnUpgraded(error_code ec) {
  if (ec) {
    Deliver();
    End("upgrade failed: " + ec.message());
    return;
  }
  status = 101;
  Log(settings_.raw ? "upgraded (raw mode)" : "upgraded");
  // Whatever followed the request in the buffer belongs to the frames.
  rawBytes_ = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  Deliver();
  if (settings_.raw) {
    ReadRaw();
    return;
  }
  ws_.control_callback(
      [this](websocket::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
  ReadMessage();
}

void Session::ReadMessage() {
  ws_.async_read(buffer_, beast::bind_front_handler(&Session::OnMessage, shared_from_this()));
}

void Session::OnMessage(error_code ec, std::size_t) {
  if (ec == asio::error::operation_aborted && closing_) {
    // Beast's close reads the peer's answer itself and ends the read this way; the close's own
    // completion ends the connection.
    return;
  }
  if (ec) {
    End("read ended: " + ec.message());
    return;
  }
  Message m{beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
  buffer_.consume(buffer_.size());
  Log("message of " + std::to_string(m.data.size()) + " bytes");
  {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
  }
  cv.notify_all();
  ReadMessage();
}

void Session::OnControl(websocket::frame_type kind, beast::string_view payload) {
  std::string data = Str(payload);
  switch (kind) {
    case websocket::frame_type::ping: {
      Log("ping received");
      std::lock_guard lock(mu);
      pings.push_back(std::move(data));
      ++pingCount;
      break;
    }
    case websocket::frame_type::pong: {
      Log("pong received");
      std::lock_guard lock(mu);
      pongs.push_back(std::move(data));
      ++pongCount;
      break;
    }
    case websocket::frame_type::close:
      // Beast has stored the close frame's code and reason by the time it calls back.
      NoteClose(CloseInfo{true, ws_.reason().code,
                          std::string(ws_.reason().reason.data(), ws_.reason().reason.size())});
      break;
  }
  cv.notify_all();
}

void Session::ReadRaw() {
  ws_.next_layer().async_read_some(
      asio::buffer(chunk_), beast::bind_front_handler(&Session::OnRawBytes, shared_from_this()));
}

void Session::OnRawBytes(error_code ec, std::size_t n) {
  if (ec) {
    End("connection ended: " + ec.message());
    return;
  }
  if (status != 101) {  // silent: never upgraded, the bytes mean nothing
    ReadRaw();
    return;
  }
  rawBytes_.append(chunk_.data(), n);
  while (auto parsed = ParseFrame(rawBytes_)) {
    rawBytes_.erase(0, parsed->size);
    Frame& f = parsed->frame;
    Log("frame: opcode " + std::to_string(f.opcode) + ", " + std::to_string(f.length) + " bytes" +
        (f.fin ? ", fin" : ""));
    const bool isClose = f.opcode == kOpClose;
    if (isClose) NoteClose(CloseInfo{true, f.CloseCode(), std::string(f.CloseReason())});
    {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
    }
    cv.notify_all();
    // Both close frames have crossed: as the server, end TCP first.
    if (isClose && sentClose_) {
      End("closing handshake done");
      return;
    }
  }
  ReadRaw();
}

bool Session::Enqueue(Outgoing out) {
  if (status != 101 || over_ || writesBroken_) return false;
  using Kind = Outgoing::Kind;
  if (settings_.raw) {
    // Everything goes out as frames made here; Beast writes nothing in raw mode.
    switch (out.kind) {
      case Kind::kText:
        out.data = MakeFrame(kOpText, out.data);
        break;
      case Kind::kBinary:
        out.data = MakeFrame(kOpBinary, out.data);
        break;
      case Kind::kPing:
        out.data = MakeFrame(kOpPing, out.data);
        break;
      case Kind::kClose:
        out.data = MakeFrame(kOpClose, MakeClosePayload(out.code, out.data));
        break;
      case Kind::kRaw:
        break;
    }
  } else if (out.kind == Kind::kPing && out.data.size() > websocket::ping_data::static_capacity) {
    out.data.resize(websocket::ping_data::static_capacity);
  } else if (out.kind == Kind::kClose &&
             out.data.size() > websocket::reason_string::static_capacity) {
    out.data.resize(websocket::reason_string::static_capacity);
  }
  outbox_.push_back(std::move(out));
  {
    std::lock_guard lock(mu);
    ++unwritten;
  }
  if (!writing_) WriteNext();
  return true;
}

void Session::WriteNext() {
  if (outbox_.empty()) {
    writing_ = false;
    return;
  }
  if (over_) {
    FailWrites();
    return;
  }
  writing_ = true;
  Outgoing& o = outbox_.front();
  auto self = shared_from_this();
  using Kind = Outgoing::Kind;
  if (settings_.raw || o.kind == Kind::kRaw) {
    asio::async_write(ws_.next_layer(), asio::buffer(o.data),
                      beast::bind_front_handler(&Session::OnWritten, self));
    return;
  }
  switch (o.kind) {
    case Kind::kText:
    case Kind::kBinary:
      ws_.binary(o.kind == Kind::kBinary);
      ws_.async_write(asio::buffer(o.data), beast::bind_front_handler(&Session::OnWritten, self));
      break;
    case Kind::kPing: {
      websocket::ping_data payload;
      payload.assign(o.data.data(), o.data.size());
      ws_.async_ping(payload, beast::bind_front_handler(&Session::OnSent, self));
      break;
    }
    case Kind::kClose:
      closing_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code),
                                              beast::string_view(o.data)),
                      beast::bind_front_handler(&Session::OnSent, self));
      break;
    case Kind::kRaw:
      break;  // written above
  }
}

void Session::OnSent(error_code ec) {
  const bool wasClose = outbox_.front().kind == Outgoing::Kind::kClose;
  // In normal mode a close completes once Beast's closing handshake is over: it has read the
  // peer's close frame, or failed.
  const bool beastClose = wasClose && !settings_.raw;
  outbox_.pop_front();
  writing_ = false;
  if (ec) {
    Log("write failed: " + ec.message());
    FailWrites();
    if (beastClose) End("closing handshake failed: " + ec.message());
    return;
  }
  {
    std::lock_guard lock(mu);
    --unwritten;
  }
  cv.notify_all();
  if (beastClose) {
    const auto& r = ws_.reason();
    NoteClose(CloseInfo{true, r.code, std::string(r.reason.data(), r.reason.size())});
    End("closing handshake done");
    return;
  }
  if (settings_.raw && wasClose) {
    sentClose_ = true;
    if (gotClose_) {
      End("closing handshake done");
      return;
    }
  }
  WriteNext();
}

void Session::FailWrites() {
  outbox_.clear();
  writing_ = false;
  writesBroken_ = true;
  {
    std::lock_guard lock(mu);
    unwritten = 0;
    writeFailed = true;
  }
  cv.notify_all();
}

void Session::NoteClose(CloseInfo info) {
  gotClose_ = true;
  Log("close frame received: " + std::to_string(info.code) + " " + info.reason);
  {
    std::lock_guard lock(mu);
    if (!closed) closed = std::move(info);
  }
  cv.notify_all();
}

void Session::Deliver() {
  core_.Deliver(shared_from_this());
}

void Session::End(const std::string& why) {
  if (over_) return;
  over_ = true;
  Log("connection over: " + why);
  ws_.next_layer().Close();
  // A write under way still owns outbox_.front(); it fails now and cleans up after itself.
  if (!writing_ && !outbox_.empty()) FailWrites();
  {
    std::lock_guard lock(mu);
    ended = true;
    if (!closed) closed = CloseInfo{};
  }
  cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Core

errs::Error Core::Start(const StartOptions& options) {
  {
    std::lock_guard lock(mu);
    if (started_ || stopped_) return errs::Error::New("the stand-in can only be started once");
  }
  if (options.tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    error_code ec;
    ctx.use_certificate_chain_file(options.certFile, ec);
    if (ec) return errs::Error::FromCode(ec, "loading " + options.certFile + ": " + ec.message());
    ctx.use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
    if (ec) return errs::Error::FromCode(ec, "loading " + options.keyFile + ": " + ec.message());
    if (options.tls11Only) {
      // OpenSSL 3's default security level refuses TLS 1.1 outright; level 0 lets it through.
      SSL_CTX* native = ctx.native_handle();
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(native, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
    }
    tlsContext_.emplace(std::move(ctx));
  }

  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Connections of a stand-in that died linger for a while; a new one takes over its port anyway
  // (Linux wants the option on both, so every stand-in sets it).
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Set on the listener, so accepted connections have it from their first byte on.
  if (!ec && options.receiveBuffer > 0) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Error::FromCode(ec, "listening on 127.0.0.1: " + ec.message());
  port = acceptor_.local_endpoint(ec).port();
  tls = options.tls;

  work_.emplace(ioc_.get_executor());
  AcceptNext();
  thread_ = std::thread([this] { Run(); });
  threadId_ = thread_.get_id();
  {
    std::lock_guard lock(mu);
    started_ = true;
  }
  Debug("listening on 127.0.0.1:" + std::to_string(port) + (tls ? " (TLS)" : ""));
  return {};
}

void Core::Run() {
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      Debug(std::string("a handler threw: ") + e.what());
    }
  }
  finished_.set_value();
}

void Core::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped_) return;
    stopped_ = true;
  }
  if (!thread_.joinable()) return;
  asio::post(ioc_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : sessions_) {
      if (auto s = weak.lock()) s->Shutdown();
    }
    sessions_.clear();
    work_.reset();
  });
  // Normally the loop runs dry once every socket is closed; if something lingers, stop it.
  if (finishedFuture_.wait_for(kDrainBound) != std::future_status::ready) ioc_.stop();
  thread_.join();
  Debug("stopped");
}

template <class F>
auto Core::Call(F f) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (std::this_thread::get_id() == threadId_) return f();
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
  } catch (const std::future_error&) {  // the loop was stopped before it got to f
    return std::nullopt;
  }
}

template <class F>
void Core::Configure(F f) {
  bool running = false;
  {
    std::lock_guard lock(mu);
    running = started_ && !stopped_;
  }
  if (!running) {
    f();
    return;
  }
  Call([f]() mutable {
    f();
    return true;
  });
}

void Core::AcceptNext() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      Debug("accept failed: " + ec.message());
      AcceptNext();
      return;
    }
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    auto session = std::make_shared<Session>(*this, ++nextId_, std::move(socket),
                                             tlsContext_ ? &*tlsContext_ : nullptr, next);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(session);
    session->Start();
    AcceptNext();
  });
}

void Core::Deliver(std::shared_ptr<Session> s) {
  {
    std::lock_guard lock(mu);
    accepted_.push_back(std::move(s));
  }
  cv.notify_all();
}

void Core::NoteTlsFailure() {
  {
    std::lock_guard lock(mu);
    ++tlsFailures;
  }
  cv.notify_all();
}

std::shared_ptr<Session> Core::WaitAccepted(Millis timeout) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, timeout, [this] { return !accepted_.empty(); })) return nullptr;
  auto s = std::move(accepted_.front());
  accepted_.pop_front();
  return s;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public face

namespace {

using detail::Outgoing;
using detail::Session;

// Waits for the next item of one of the session's queues; gives up early once the connection is
// over and the queue is empty.
template <class T>
std::optional<T> PopNext(Session& s, std::deque<T>& queue, Millis timeout) {
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return !queue.empty() || s.ended; });
  if (queue.empty()) return std::nullopt;
  T item = std::move(queue.front());
  queue.pop_front();
  return item;
}

}  // namespace

std::optional<std::string> UpgradeRequest::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsNoCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Conn::Conn(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Session> session)
    : core_(std::move(core)), session_(std::move(session)) {}

Conn::~Conn() = default;

const UpgradeRequest& Conn::Request() const {
  return session_->request;
}
unsigned Conn::Status() const {
  return session_->status;
}
bool Conn::Raw() const {
  return session_->raw;
}

namespace {

bool Post(detail::Core& core, const std::shared_ptr<Session>& s, Outgoing out) {
  return core.Call([s, out = std::move(out)]() mutable { return s->Enqueue(std::move(out)); })
      .value_or(false);
}

}  // namespace

bool Conn::Send(std::string text) {
  return Post(*core_, session_, Outgoing{Outgoing::Kind::kText, std::move(text)});
}

bool Conn::SendBinary(std::string data) {
  return Post(*core_, session_, Outgoing{Outgoing::Kind::kBinary, std::move(data)});
}

bool Conn::SendOversized(std::size_t n) {
  return Send(std::string(n, 'x'));
}

bool Conn::Ping(std::string payload) {
  return Post(*core_, session_, Outgoing{Outgoing::Kind::kPing, std::move(payload)});
}

bool Conn::Close(std::uint16_t code, std::string reason) {
  return Post(*core_, session_, Outgoing{Outgoing::Kind::kClose, std::move(reason), code});
}

bool Conn::SendRaw(std::string bytes) {
  return Post(*core_, session_, Outgoing{Outgoing::Kind::kRaw, std::move(bytes)});
}

bool Conn::SendPong(std::string payload) {
  return SendRaw(MakeFrame(kOpPong, payload));
}

bool Conn::Flush(Millis timeout) {
  Session& s = *session_;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return s.unwritten == 0 || s.writeFailed || s.ended; });
  return s.unwritten == 0 && !s.writeFailed;
}

std::optional<std::string> Conn::Receive(Millis timeout) {
  auto m = ReceiveMessage(timeout);
  if (!m) return std::nullopt;
  return std::move(m->data);
}

std::optional<Message> Conn::ReceiveMessage(Millis timeout) {
  return PopNext(*session_, session_->messages, timeout);
}

std::optional<std::string> Conn::NextPong(Millis timeout) {
  return PopNext(*session_, session_->pongs, timeout);
}

std::optional<std::string> Conn::NextPing(Millis timeout) {
  return PopNext(*session_, session_->pings, timeout);
}

std::size_t Conn::PongCount() const {
  std::lock_guard lock(session_->mu);
  return session_->pongCount;
}

std::size_t Conn::PingCount() const {
  std::lock_guard lock(session_->mu);
  return session_->pingCount;
}

std::optional<Frame> Conn::NextFrame(Millis timeout) {
  return PopNext(*session_, session_->frames, timeout);
}

std::optional<CloseInfo> Conn::WaitClosed(Millis timeout) {
  Session& s = *session_;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return s.closed.has_value(); });
  return s.closed;
}

bool Conn::WaitDisconnected(Millis timeout) {
  Session& s = *session_;
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return s.ended; });
}

bool Conn::Drop() {
  return core_
      ->Call([s = session_] {
        s->Drop(false);
        return true;
      })
      .value_or(false);
}

bool Conn::Reset() {
  return core_
      ->Call([s = session_] {
        s->Drop(true);
        return true;
      })
      .value_or(false);
}

bool Conn::StallReading(bool stall) {
  return core_
      ->Call([s = session_, stall] {
        s->Stall(stall);
        return true;
      })
      .value_or(false);
}

Relay::Relay() : core_(std::make_shared<detail::Core>()) {}

Relay::~Relay() {
  core_->Stop();
}

errs::Error Relay::Start(const StartOptions& options) {
  return core_->Start(options);
}

std::uint16_t Relay::Port() const {
  return core_->port;
}

std::string Relay::Url(std::string_view host) const {
  return std::string(core_->tls ? "wss://" : "ws://") + std::string(host) + ":" +
         std::to_string(core_->port);
}

std::shared_ptr<Conn> Relay::Accept(Millis timeout) {
  auto session = core_->WaitAccepted(timeout);
  if (!session) return nullptr;
  return std::shared_ptr<Conn>(new Conn(core_, std::move(session)));
}

std::size_t Relay::Connections() const {
  std::lock_guard lock(core_->mu);
  return core_->connections;
}

std::size_t Relay::TlsFailures() const {
  std::lock_guard lock(core_->mu);
  return core_->tlsFailures;
}

void Relay::SetRawMode(bool raw) {
  core_->Configure([c = core_.get(), raw] { c->next.raw = raw; });
}

void Relay::RejectUpgrades(unsigned status) {
  core_->Configure([c = core_.get(), status] { c->next.rejectStatus = status; });
}

void Relay::SetSilent(bool silent) {
  core_->Configure([c = core_.get(), silent] { c->next.silent = silent; });
}

}  // namespace standin
