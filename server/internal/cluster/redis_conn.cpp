#include "cluster/redis_conn.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "logging/logging.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kRetry = 500ms;
constexpr auto kAnswerLimit = 5s;
constexpr auto kWatchPeriod = 1s;

// hiredis's five event hooks on an Asio descriptor (hiredis has no Asio adapter of its own). The
// hooks only note what hiredis wants and arm a wait; the wait's handler lets hiredis read or
// write. The descriptor is released, never closed, since hiredis closes its socket itself.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor ex, redisAsyncContext* c) : sd(ex, c->c.fd), ac(c) {}
  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false;

  void armRead() {
    if (readArmed || ac == nullptr || !wantRead) return;
    readArmed = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    self->readArmed = false;
                    if (ec || self->ac == nullptr || !self->wantRead) return;
                    redisAsyncHandleRead(self->ac);  // may free the context (cleanup runs)
                    self->armRead();
                  });
  }
  void armWrite() {
    if (writeArmed || ac == nullptr || !wantWrite) return;
    writeArmed = true;
    sd.async_wait(asio::posix::stream_descriptor::wait_write,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    self->writeArmed = false;
                    if (ec || self->ac == nullptr || !self->wantWrite) return;
                    redisAsyncHandleWrite(self->ac);
                    self->armWrite();
                  });
  }

  static Watch& of(void* data) { return **static_cast<std::shared_ptr<Watch>*>(data); }
  static void addRead(void* d) {
    of(d).wantRead = true;
    of(d).armRead();
  }
  static void delRead(void* d) { of(d).wantRead = false; }
  static void addWrite(void* d) {
    of(d).wantWrite = true;
    of(d).armWrite();
  }
  static void delWrite(void* d) { of(d).wantWrite = false; }
  static void cleanup(void* d) {
    auto* holder = static_cast<std::shared_ptr<Watch>*>(d);
    Watch& w = **holder;
    w.ac = nullptr;
    w.wantRead = w.wantWrite = false;
    boost::system::error_code ignored;
    w.sd.cancel(ignored);
    (void)w.sd.release();
    delete holder;  // the pending waits keep the Watch until they return
  }
};

}  // namespace

errs::Result<RedisAddress> ParseRedisURL(std::string_view url) {
  auto bad = [&] {
    return errs::Error::New("-redis wants redis://HOST:PORT[/DB] with HOST an IP address, not \"" +
                            std::string(url) + "\"");
  };
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "redis" || u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return bad();
  }
  RedisAddress out;
  std::string host = u->host_address();
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec || host.empty()) return bad();
  out.host = host;
  if (u->has_port()) {
    std::string_view p = u->port();
    unsigned v = 0;
    auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (perr != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return bad();
    out.port = static_cast<unsigned short>(v);
  }
  std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    int db = 0;
    auto [end, derr] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (derr != std::errc() || end != path.data() + path.size() || db < 0 || db > 15) return bad();
    out.db = db;
  }
  return out;
}

struct RedisConn::Pending {
  RedisConn* self;
  std::size_t bytes;
  Callback cb;
  std::chrono::steady_clock::time_point sent;
};

RedisConn::RedisConn(asio::any_io_executor ex, RedisAddress address, std::string name)
    : ex_(ex), address_(std::move(address)), name_(std::move(name)), retry_(ex), watchdog_(ex) {}

RedisConn::~RedisConn() {
  stopping_ = true;
  *alive_ = false;
  if (ac_ != nullptr) {
    auto* ac = std::exchange(ac_, nullptr);
    redisAsyncFree(ac);  // pending callbacks get a null reply; they only count bytes down
  }
}

void RedisConn::Start() {
  connect();
  watch();
}

void RedisConn::watch() {
  watchdog_.expires_after(kWatchPeriod);
  watchdog_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (ec || !*alive) return;
    bool stuck = ac_ != nullptr && (!up_ || pendingCount_ > 0) &&
                 std::chrono::steady_clock::now() - progress_ > kAnswerLimit;
    if (stuck) drop(up_ ? "no answer for 5 s" : "no connection within 5 s");
    watch();
  });
}

void RedisConn::connect() {
  if (stopping_) return;
  progress_ = std::chrono::steady_clock::now();
  redisAsyncContext* ac = redisAsyncConnect(address_.host.c_str(), address_.port);
  if (ac == nullptr || ac->err != 0) {
    std::string why = ac != nullptr ? ac->errstr : "out of memory";
    if (ac != nullptr) redisAsyncFree(ac);
    lost(why);
    return;
  }
  ac->data = this;
  auto watch = std::make_shared<Watch>(ex_, ac);
  ac->ev.data = new std::shared_ptr<Watch>(watch);
  ac->ev.addRead = Watch::addRead;
  ac->ev.delRead = Watch::delRead;
  ac->ev.addWrite = Watch::addWrite;
  ac->ev.delWrite = Watch::delWrite;
  ac->ev.cleanup = Watch::cleanup;
  ac_ = ac;
  // The hooks first: setting the connect callback arms the first write wait through them.
  redisAsyncSetConnectCallback(ac, &RedisConn::connected);
  redisAsyncSetDisconnectCallback(ac, &RedisConn::disconnected);
  Watch::addWrite(ac->ev.data);
}

void RedisConn::connected(const redisAsyncContext* c, int status) {
  auto* self = static_cast<RedisConn*>(c->data);
  if (self == nullptr || c != self->ac_) return;
  if (status != REDIS_OK) {
    self->ac_ = nullptr;  // hiredis frees it after this returns
    self->lost(c->errstr);
    return;
  }
  redisEnableKeepAlive(const_cast<redisContext*>(&c->c));
  self->progress_ = std::chrono::steady_clock::now();
  if (self->address_.db != 0) {
    std::string db = std::to_string(self->address_.db);
    self->Command({"SELECT", db});
  }
  // Up once Redis answers, not once the kernel took the connection (a stopped Redis's does).
  self->Command({"PING"}, [self, alive = self->alive_](const redisReply* r) {
    if (r == nullptr || !*alive || self->ac_ == nullptr || r->type == REDIS_REPLY_ERROR) return;
    self->ready();
  });
}

void RedisConn::ready() {
  up_ = true;
  if (everUp_ || !lastError_.empty()) logging::Log("Redis " + name_ + " connection up again");
  everUp_ = true;
  lastError_.clear();
  if (onUp_) onUp_();
}

void RedisConn::disconnected(const redisAsyncContext* c, int status) {
  auto* self = static_cast<RedisConn*>(c->data);
  if (self == nullptr || c != self->ac_) return;
  self->ac_ = nullptr;
  self->lost(status == REDIS_OK ? "closed" : c->errstr);
}

void RedisConn::lost(std::string_view why) {
  bool wasUp = std::exchange(up_, false);
  if (stopping_) return;
  if (wasUp || lastError_ != why) {
    logging::Log("Redis " + name_ + " connection to " + address_.host + ":" +
                 std::to_string(address_.port) + " lost or refused: " + std::string(why) +
                 " (trying again every 0.5 s)");
  }
  lastError_ = std::string(why);
  if (wasUp && onDown_) onDown_();
  retry_.expires_after(kRetry);
  retry_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (!ec && *alive) connect();
  });
}

void RedisConn::drop(std::string_view why) {
  auto* ac = std::exchange(ac_, nullptr);
  if (ac != nullptr) redisAsyncFree(ac);  // its callbacks no longer match ac_: silent
  lost(why);
}

void RedisConn::Reconnect(std::string_view why) {
  if (ac_ != nullptr) drop(why);
}

void RedisConn::replied(redisAsyncContext* c, void* reply, void* privdata) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(privdata));
  RedisConn* self = p->self;
  self->pendingBytes_ -= p->bytes;
  --self->pendingCount_;
  if (reply != nullptr && c == self->ac_) {
    self->progress_ = std::chrono::steady_clock::now();
    if (self->latency_ != nullptr) {
      self->latency_->Observe(std::chrono::duration<double>(self->progress_ - p->sent).count());
    }
  }
  if (p->cb) p->cb(static_cast<const redisReply*>(reply));
}

void RedisConn::subscribed(redisAsyncContext* c, void* reply, void* privdata) {
  auto* self = static_cast<RedisConn*>(privdata);
  auto* r = static_cast<const redisReply*>(reply);
  if (r == nullptr || c != self->ac_ || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  const redisReply* kind = r->element[0];
  if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") {
    return;
  }
  const redisReply* ch = r->element[1];
  const redisReply* payload = r->element[2];
  if (ch->type != REDIS_REPLY_STRING || payload->type != REDIS_REPLY_STRING) return;
  if (self->onMessage_) {
    self->onMessage_(std::string_view(ch->str, ch->len),
                     std::string_view(payload->str, payload->len));
  }
}

bool RedisConn::send(const std::vector<std::string_view>& args,
                     void (*fn)(redisAsyncContext*, void*, void*), void* privdata) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAsyncCommandArgv(ac_, fn, privdata, static_cast<int>(argv.size()), argv.data(),
                               lens.data()) == REDIS_OK;
}

bool RedisConn::Command(const std::vector<std::string_view>& args, Callback cb) {
  if (ac_ == nullptr) return false;
  std::size_t bytes = 0;
  for (auto a : args) bytes += a.size() + 16;
  auto* p = new Pending{this, bytes, std::move(cb), std::chrono::steady_clock::now()};
  if (pendingCount_ == 0) progress_ = std::chrono::steady_clock::now();
  pendingBytes_ += bytes;
  ++pendingCount_;
  if (!send(args, &RedisConn::replied, p)) {
    pendingBytes_ -= bytes;
    --pendingCount_;
    delete p;
    return false;
  }
  return true;
}

bool RedisConn::Subscribe(std::string_view channel) {
  if (!up_) return false;
  return send({"SUBSCRIBE", channel}, &RedisConn::subscribed, this);
}

bool RedisConn::Unsubscribe(std::string_view channel) {
  if (!up_) return false;
  return send({"UNSUBSCRIBE", channel}, &RedisConn::subscribed, this);
}

}  // namespace cluster
