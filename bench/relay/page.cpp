// The page's reader, writer and requests.
#include "page.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "protocol/base64.hpp"
#include "protocol/json_string.hpp"

namespace relaybench {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// How the relay writes an output message: the data, standard base64, comes last.
constexpr std::string_view kOutputStart = R"({"type":"output",)";
constexpr std::string_view kDataKey = R"("data":")";

// A member that is absent or not a string reads as empty, so callers need no check of their own.
std::string field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Leaves the object open: the caller adds its own members and the closing brace. The type goes in
// unescaped, so it must be a plain word.
std::string request(std::string_view type, const std::string& machine, const std::string& session) {
  std::string out = R"({"type":")";
  out += type;
  out += R"(","machine":)";
  protocol::AppendQuoted(out, machine);
  out += R"(,"session":)";
  protocol::AppendQuoted(out, session);
  return out;
}

}  // namespace

Page::Page(asio::any_io_executor executor, std::uint16_t port, std::string cookie, bool binary)
    : port_(port),
      cookie_(std::move(cookie)),
      binary_(binary),
      ws_(executor),
      wake_(executor, Clock::time_point::max()) {}

asio::awaitable<errs::Error> Page::Connect() {
  auto self = shared_from_this();
  Upgrade u;
  u.port = port_;
  u.target = binary_ ? "/ws/client?binary=1" : "/ws/client";
  u.headers = {{"Cookie", "vellicor_session=" + cookie_},
               {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  if (auto err = co_await Dial(ws_, u)) co_return err;
  auto& tcp = boost::beast::get_lowest_layer(ws_);
  tcp.expires_after(std::chrono::seconds(15));
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer_, asTuple);
    if (ec) co_return errs::Error::New("waiting for the relay's hello: " + ec.message());
    auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), n);
    const bool hello = text.starts_with(R"({"type":"hello")");
    take(text, Clock::now());
    buffer_.consume(n);
    if (hello) break;
  }
  tcp.expires_never();
  asio::co_spawn(ws_.get_executor(), read(), asio::detached);
  asio::co_spawn(ws_.get_executor(), write(), asio::detached);
  co_return errs::Error();
}

asio::awaitable<void> Page::read() {
  auto self = shared_from_this();
  while (!ended_) {
    auto [ec, n] = co_await ws_.async_read(buffer_, asTuple);
    if (ec) break;
    auto data = buffer_.cdata();
    take(std::string_view(static_cast<const char*>(data.data()), n), Clock::now());
    buffer_.consume(n);
  }
  // Set before the cancel, so the writer finds it true when it wakes and ends.
  ended_ = true;
  wake_.cancel();
}

asio::awaitable<void> Page::write() {
  auto self = shared_from_this();
  while (!ended_) {
    if (queue_.empty()) {
      // A cancel with nobody waiting is lost, but nothing is missed: the loop looks at the queue
      // before each wait, and the loop's single thread lets nothing in between the look and the
      // wait.
      co_await wake_.async_wait(asTuple);
      continue;
    }
    // The message stays at the front until the write is over, because the buffer only refers to
    // its bytes. They count towards queuedBytes_ until then.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(queue_.front()), asTuple);
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    if (ec) break;
  }
}

// Never waits: a message that would take the queue past kQueueBytes, or that comes after the end,
// is dropped and counted as an error.
void Page::send(std::string text) {
  if (ended_ || queuedBytes_ + text.size() > kQueueBytes) {
    ++counters_.errors;
    lastError_ = "the page's own send queue is full";
    return;
  }
  queuedBytes_ += text.size();
  queue_.push_back(std::move(text));
  wake_.cancel_one();
}

void Page::Open(const std::string& machine, const std::string& session, int cols, int rows) {
  std::string out = request("open", machine, session);
  out += R"(,"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}";
  send(std::move(out));
}

Clock::time_point Page::Input(const std::string& machine, const std::string& session,
                              std::string_view bytes) {
  std::string out = request("input", machine, session);
  out += R"(,"data":")";
  const std::size_t at = out.size();
  // Makes room for the encoded text first, then encodes straight into it; 2 bytes, for example,
  // take 4 characters with padding.
  out.resize(at + protocol::Base64EncodedSize(bytes.size()));
  protocol::Base64Encode(out.data() + at, bytes);
  out += "\"}";
  // Taken before the message is queued, so a latency measured from it includes the wait in the
  // page's own queue.
  const auto now = Clock::now();
  send(std::move(out));
  return now;
}

void Page::take(std::string_view text, Clock::time_point at) {
  if (ws_.got_binary()) {
    if (text.size() >= 4) takeBytes(text.substr(4), at);
    return;
  }
  if (text.starts_with(kOutputStart)) {
    const auto data = text.rfind(kDataKey);
    const auto end = text.rfind('"');
    const std::size_t from = data + kDataKey.size();
    if (data != std::string_view::npos && end != std::string_view::npos && end >= from) {
      return takeOutput(text.substr(from, end - from), at);
    }
  }
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !doc.is_object()) return;
  const json::object& o = doc.get_object();
  const std::string type = field(o, "type");
  if (type == "reset") {
    ++counters_.resets;
  } else if (type == "output") {
    takeOutput(field(o, "data"), at);
  } else if (type == "error") {
    ++counters_.errors;
    lastError_ = field(o, "request") + ": " + field(o, "message");
  } else if (type == "machines") {
    machines_.clear();
    const json::value* list = o.if_contains("machines");
    if (list == nullptr || !list->is_array()) return;
    for (const auto& m : list->get_array()) {
      if (!m.is_object()) continue;
      MachineState state;
      state.id = field(m.get_object(), "id");
      const json::value* online = m.get_object().if_contains("online");
      state.online = online != nullptr && online->is_bool() && online->get_bool();
      const json::value* sessions = m.get_object().if_contains("sessions");
      if (sessions != nullptr && sessions->is_array()) {
        for (const auto& s : sessions->get_array()) {
          if (s.is_string()) state.sessions.emplace_back(s.get_string());
        }
      }
      machines_[field(m.get_object(), "name")] = std::move(state);
    }
  }
}

// Decodes only when a handler wants the bytes; otherwise the size is worked out from the length,
// which keeps the page's own CPU cost low. Data that fails to decode still counts as a message,
// but adds no bytes and doesn't reach the handler.
void Page::takeOutput(std::string_view base64, Clock::time_point at) {
  ++counters_.outputMessages;
  lastOutput_ = at;
  if (handler_) {
    if (protocol::Base64Decode(base64, decoded_)) return;
    counters_.outputBytes += decoded_.size();
    handler_(decoded_, at);
    return;
  }
  // Four characters carry three bytes, less one for each '=' of padding: "aGk=" gives 3 - 1 = 2.
  std::size_t bytes = base64.size() / 4 * 3;
  if (base64.ends_with("==")) {
    bytes -= 2;
  } else if (base64.ends_with("=")) {
    bytes -= 1;
  }
  counters_.outputBytes += bytes;
}

void Page::takeBytes(std::string_view bytes, Clock::time_point at) {
  ++counters_.outputMessages;
  lastOutput_ = at;
  counters_.outputBytes += bytes.size();
  if (handler_) handler_(bytes, at);
}

// Returns a copy, which stays valid when the next list replaces the map.
std::optional<Page::MachineState> Page::Machine(const std::string& name) const {
  auto it = machines_.find(name);
  if (it == machines_.end()) return std::nullopt;
  return it->second;
}

// Closes the socket at once, without the WebSocket closing handshake. The pending read then fails
// and the cancel wakes the writer, so both coroutines end and release the page.
void Page::Close() {
  ended_ = true;
  boost::beast::get_lowest_layer(ws_).close();
  wake_.cancel();
}

}  // namespace relaybench
