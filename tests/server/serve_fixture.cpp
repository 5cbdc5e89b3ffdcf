#include "serve_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <stdexcept>

#include "bridge_run.hpp"
#include "page_helpers.hpp"
#include "protocol/base64.hpp"

namespace servetest {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

}  // namespace

// Declared ahead because Http calls it before its definition. It is a template since the TLS
// stream and the bare TCP stream are different types.
template <class Stream>
HttpReply exchange(Stream& stream, std::uint16_t port, const std::string& method,
                   const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers);

Relay::Relay() = default;

// A test that ends early leaves no relay running; after Stop or Kill child_ is null and nothing is
// left to do.
Relay::~Relay() {
  if (child_) Kill();
}

std::pair<int, std::string> Relay::Command(std::vector<std::string> args,
                                           const std::string& input) {
  args.insert(args.begin(), {RELAY_BINARY, "-data", DataDir()});
  if (!store_.empty()) args.insert(args.begin() + 3, {"-store", store_});
  faults::Child c(args, faults::BridgeEnv());
  if (c.Pid() < 0) throw std::runtime_error(c.StartError());
  c.Write(input);
  c.CloseStdin();
  auto status = c.Wait(60s);
  if (!status) throw std::runtime_error("vellicor-relay did not finish");
  // Wait reaps before the readers have necessarily seen the end of the output.
  std::string out;
  for (int i = 0; i < 100 && (out = c.Text(faults::Stream::Out)).empty(); ++i) {
    if (c.LineCount(faults::Stream::Out) > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return {WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out};
}

void Relay::AddUser(const std::string& name, const std::string& password) {
  auto [status, out] = Command({"user", "add", name}, password + "\n");
  if (status != 0) throw std::runtime_error("user add " + name + " failed");
}

std::string Relay::AddMachine(const std::string& name, const std::string& owner) {
  auto [status, out] = Command({"machine", "add", name, "-owner", owner});
  // The token is the first 43 characters printed; shorter output counts as a failure even with
  // status 0.
  if (status != 0 || out.size() < 43) throw std::runtime_error("machine add " + name + " failed");
  return out.substr(0, 43);
}

void Relay::RemoveMachine(const std::string& name) {
  auto [status, out] = Command({"machine", "remove", name});
  if (status != 0) throw std::runtime_error("machine remove " + name + " failed");
}

void Relay::MoveClock(std::int64_t seconds) {
  clockFile_ = dir_.Path() + "/clock-offset";
  std::ofstream(clockFile_, std::ios::trunc) << seconds << "\n";
}

void Relay::Start(std::vector<std::string> options) {
  std::vector<std::string> argv{RELAY_BINARY, "-data", DataDir()};
  if (!store_.empty()) argv.insert(argv.end(), {"-store", store_});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("-listen");
  argv.push_back("127.0.0.1:" + std::to_string(port_));
  argv.push_back("serve");
  auto env = faults::BridgeEnv();
  if (!clockFile_.empty()) env = faults::WithEnv(env, "VELLICOR_TEST_CLOCK_FILE", clockFile_);
  child_ = std::make_unique<faults::Child>(argv, env);
  if (child_->Pid() < 0) throw std::runtime_error(child_->StartError());
  auto at = child_->WaitLine(faults::Stream::Err, "Listening on ", 0, 20s);
  if (!at)
    throw std::runtime_error("the relay did not start: " + child_->Text(faults::Stream::Err));
  std::string line = child_->Lines(faults::Stream::Err)[*at].text;
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// Needs a running child. A timeout, a nonzero status or death by a signal gives false.
bool Relay::Stop() {
  child_->Signal(SIGTERM);
  auto status = child_->Wait(20s);
  // Copied before reset destroys the child and its captured text with it; Log puts these runs
  // before the current one.
  pastLogs_ += child_->Text(faults::Stream::Err) + "\n";
  child_.reset();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void Relay::Kill() {
  child_->Signal(SIGKILL);
  // Waits for the process to be gone, since a following Start asks for the same port.
  child_->Wait(20s);
  pastLogs_ += child_->Text(faults::Stream::Err) + "\n";
  child_.reset();
}

std::string Relay::Log() const {
  return pastLogs_ + (child_ ? child_->Text(faults::Stream::Err) : std::string());
}

HttpReply Http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& caFile) {
  boost::asio::io_context ctx;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ctx, tls);
  auto& tcp = boost::beast::get_lowest_layer(stream);
  tcp.expires_after(10s);
  boost::system::error_code ec;
  tcp.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  HttpReply reply;
  // Status 0 tells the caller that no HTTP answer came, as opposed to an error status from the
  // relay.
  if (ec) return reply;
  if (!caFile.empty()) {
    tls.load_verify_file(caFile, ec);
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    if (!ec) stream.handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return reply;
    return exchange(stream, port, method, target, body, headers);
  }
  return exchange(tcp, port, method, target, body, headers);
}

template <class Stream>
HttpReply exchange(Stream& stream, std::uint16_t port, const std::string& method,
                   const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  boost::system::error_code ec;
  HttpReply reply;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field of the same name, so a caller can send a Host of its own instead of the
  // default above.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return reply;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return reply;
  reply.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated, the last value wins.
    reply.headers[name] = std::string(f.value());
  }
  reply.body = res.body();
  return reply;
}

std::optional<std::string> SignIn(std::uint16_t port, const std::string& user,
                                  const std::string& password, HttpReply* out,
                                  const std::string& caFile) {
  json::object body{{"user", user}, {"password", password}};
  HttpReply r = Http(port, "POST", "/login", json::serialize(body),
                     {{"Content-Type", "application/json"}}, caFile);
  // Filled before the status check, so a test can examine a refused sign-in too.
  if (out != nullptr) *out = r;
  if (r.status != 200) return std::nullopt;
  const std::string& cookie = r.headers["set-cookie"];
  auto eq = cookie.find('=');
  // The text between '=' and ';': in "vellicor_session=abc; Path=/" they are at 16 and 20, so 3
  // characters are taken. Without a ';' the value runs to the end.
  return cookie.substr(eq + 1, cookie.find(';') - eq - 1);
}

std::string Message(const std::string& type, json::object fields) {
  json::object o;
  o["type"] = type;
  // Copied after type is set, so a "type" among the fields would replace it.
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return json::serialize(o);
}

errs::Error Page::Open(const Relay& relay, const std::string& cookie,
                       std::optional<std::string> origin, const std::string& caFile,
                       bool smallBuffers, bool binary) {
  standin::TestClient::Options o;
  o.target = binary ? "/ws/client?binary=1" : "/ws/client";
  o.host = "127.0.0.1:" + std::to_string(relay.Port());
  o.tls = !caFile.empty();
  o.caFile = caFile;
  if (smallBuffers) {
    o.receiveBuffer = 4096;
    o.maxSegment = 536;
  }
  o.readLimit = 64 * 1024 * 1024;
  if (!cookie.empty()) o.headers.emplace_back("Cookie", "vellicor_session=" + cookie);
  o.headers.emplace_back("Origin", origin.value_or(relay.Origin()));
  return ws_.Connect(relay.Port(), o, 10s);
}

errs::Error Page::Send(const std::string& text) {
  return ws_.Write(text, false, 10s);
}

errs::Error Page::Send(const json::object& message) {
  return Send(json::serialize(message));
}

void Page::take(const json::object& m, std::size_t textSize) {
  std::string type = Str(m, "type");
  auto key = std::make_pair(Str(m, "machine"), Str(m, "session"));
  if (type == "machines") {
    machines_ = m.at("machines").as_array();
  } else if (type == "reset") {
    if (const json::value* t = m.if_contains("terminal"); t != nullptr && t->is_uint64()) {
      terminals_[static_cast<std::uint32_t>(t->get_uint64())] = key;
    } else if (t != nullptr && t->is_int64()) {
      terminals_[static_cast<std::uint32_t>(t->get_int64())] = key;
    }
    output_[key].clear();
    outputMessageBytesBefore_[key].push_back(std::exchange(outputMessageBytes_[key], 0));
    ++resets_[key];
  } else if (type == "output") {
    ++textOutputs_;
    outputMessageBytes_[key] += textSize;
    std::string bytes;
    if (!protocol::Base64Decode(Str(m, "data"), bytes)) output_[key] += bytes;
  }
}

std::optional<json::object> Page::took(const std::string& message) {
  bytesRead_ += message.size();
  if (ws_.LastBinary()) {
    ++binaryOutputs_;
    if (message.size() < 4) return std::nullopt;
    std::uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number = (number << 8) | static_cast<unsigned char>(message[i]);
    auto it = terminals_.find(number);
    if (it == terminals_.end()) {
      ++unknownTerminals_;
      return std::nullopt;
    }
    outputMessageBytes_[it->second] += message.size();
    output_[it->second].append(message, 4);
    return json::object{
        {"type", "output"}, {"machine", it->second.first}, {"session", it->second.second}};
  }
  boost::system::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) return std::nullopt;
  take(v.get_object(), message.size());
  return std::move(v.get_object());
}

std::optional<json::object> Page::WaitFor(const std::function<bool(const json::object&)>& match,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto text = ws_.Read(left);
    if (!text) return std::nullopt;
    auto m = took(*text);
    if (m && match(*m)) return m;
  }
}

std::optional<json::object> Page::WaitType(const std::string& type,
                                           std::chrono::milliseconds timeout) {
  return WaitFor([&](const json::object& m) { return Str(m, "type") == type; }, timeout);
}

bool Page::WaitOutput(const std::string& machine, const std::string& session,
                      const std::string& text, std::chrono::milliseconds timeout) {
  // Each look searches only what came since the last one (all of it after a reset), so that a
  // long stream of output is not searched from its start for every message.
  std::size_t from = 0;
  auto seen = [&] {
    const std::string& out = Output(machine, session);
    if (out.size() < from) from = 0;
    bool found = out.find(text, from) != std::string::npos;
    from = out.size() >= text.size() ? out.size() - text.size() + 1 : 0;
    return found;
  };
  if (seen()) return true;
  return WaitFor([&](const json::object&) { return seen(); }, timeout).has_value();
}

const json::object* Page::Machine(const std::string& name) const {
  for (const auto& m : machines_) {
    if (m.is_object() && Str(m.get_object(), "name") == name) return &m.get_object();
  }
  return nullptr;
}

const std::string& Page::Output(const std::string& machine, const std::string& session) const {
  static const std::string none;
  auto it = output_.find({machine, session});
  return it == output_.end() ? none : it->second;
}

std::size_t Page::OutputMessageBytes(const std::string& machine, const std::string& session) const {
  auto it = outputMessageBytes_.find({machine, session});
  return it == outputMessageBytes_.end() ? 0 : it->second;
}

std::vector<std::size_t> Page::OutputMessageBytesBeforeResets(const std::string& machine,
                                                              const std::string& session) const {
  auto it = outputMessageBytesBefore_.find({machine, session});
  return it == outputMessageBytesBefore_.end() ? std::vector<std::size_t>() : it->second;
}

bool Page::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto text = ws_.Read(left);
    if (!text) return text.error().Text() != "timed out";
    took(*text);
  }
}

// Counts from the start of the page, so a test looking for a new reset compares with an earlier
// count.
std::size_t Page::Resets(const std::string& machine, const std::string& session) const {
  auto it = resets_.find({machine, session});
  return it == resets_.end() ? 0 : it->second;
}

}  // namespace servetest
