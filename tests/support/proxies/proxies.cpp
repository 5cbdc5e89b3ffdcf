// Starting and stopping the real proxies that the tunnel tests go through.
#include "support/proxies/proxies.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/process/spawn.hpp"

extern char** environ;

namespace support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kAttempts = 5;  // new ports tried when one is taken meanwhile
constexpr auto kStartLimit = std::chrono::seconds(10);  // until the proxy must listen
constexpr auto kStopLimit = std::chrono::seconds(3);    // after SIGTERM, before SIGKILL

errs::Error errnoError(std::string_view what, int err) {
  return errs::Error::FromCode(std::error_code(err, std::generic_category()),
                               std::string(what) + ": " + std::strerror(err));
}

errs::Result<std::string> makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vellicor-proxy-XXXXXX";
  if (!mkdtemp(templ.data())) return errnoError("mkdtemp", errno);
  return templ;
}

// A port that was free a moment ago: bind port 0 on loopback, read the port, close.
errs::Result<uint16_t> freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int err = errno;
  close(fd);
  if (rc != 0) return errnoError("bind", err);
  return ntohs(addr.sin_port);
}

// Inodes of the sockets listening on 127.0.0.1:port, from /proc/net/tcp.
std::vector<std::string> listeningInodes(uint16_t port) {
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", loopback.s_addr, port);

  std::vector<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remote, state, queues, timer, retrans, uid, timeout, inode;
    fields >> slot >> localAddr >> remote >> state >> queues >> timer >> retrans >> uid >>
        timeout >> inode;
    if (localAddr == local && state == "0A") inodes.push_back(inode);  // 0A: LISTEN
  }
  return inodes;
}

// Whether the process itself holds a socket listening on the port. Merely connecting would also
// succeed if some other process had taken the port between choosing and starting.
bool listensOn(pid_t pid, uint16_t port) {
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    auto target = fs::read_symlink(entry.path(), linkEc).string();
    for (const auto& inode : inodes) {
      if (!linkEc && target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// Starts args, found on PATH, with standard input from /dev/null and both output streams into
// outputPath.
errs::Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& outputPath) {
  SpawnOptions options;
  options.out = Stdio::WriteTo(outputPath);
  options.err = Stdio::SameAsOutput();
  options.searchPath = true;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto pid = Spawn(args, env, options);
  if (!pid) return errs::Error::Wrap("starting " + args[0], pid.error());
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool plainCredential(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Writes a proxy's configuration for a port, starts it and waits until it listens.
class ProxyLauncher {
 public:
  // Returns the command line; may write files into dir.
  using Prepare =
      std::function<errs::Result<std::vector<std::string>>(const std::string& dir, uint16_t port)>;

  static errs::Result<ProxyProcess> Launch(const std::string& name, const Prepare& prepare) {
    auto dir = makeTempDir();
    if (!dir) return dir.error();
    errs::Error last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto port = freeLoopbackPort();
      if (!port) return port.error();
      auto args = prepare(*dir, *port);
      if (!args) return args.error();
      auto pid = spawn(*args, *dir + "/output.log");
      if (!pid) return pid.error();
      ProxyProcess proc(*pid, *port, *dir);
      if (auto err = waitListening(proc)) {
        last = err;
        proc.dir_.clear();  // the folder is reused by the next attempt
        continue;           // proc's destructor stops what is left of this attempt
      }
      return proc;
    }
    std::error_code ec;
    std::string output = readFile(*dir + "/output.log");
    fs::remove_all(*dir, ec);
    return errs::Error::Wrap(name + " did not start",
                             errs::Error::New(last.Text() + "; " + output));
  }

 private:
  // Polls until the process listens on its port; fails if it exits or the time runs out.
  static errs::Error waitListening(ProxyProcess& proc) {
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(proc.pid_, &status, WNOHANG) == proc.pid_) {
        proc.pid_ = -1;  // already reaped
        return errs::Error::New("exited with status " + std::to_string(status));
      }
      if (listensOn(proc.pid_, proc.port_)) return {};
      std::this_thread::sleep_for(20ms);
    }
    return errs::Error::New("not listening after " + std::to_string(kStartLimit.count()) + "s");
  }
};

ProxyProcess::ProxyProcess(ProxyProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      dir_(std::exchange(other.dir_, {})) {}

ProxyProcess& ProxyProcess::operator=(ProxyProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

ProxyProcess::~ProxyProcess() {
  stop();
}

std::string ProxyProcess::Output() const {
  if (dir_.empty()) return {};
  std::string out = readFile(dir_ + "/output.log");
  if (fs::exists(dir_ + "/tinyproxy.log")) out += readFile(dir_ + "/tinyproxy.log");
  return out;
}

void ProxyProcess::stop() noexcept {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(10ms);
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

errs::Result<ProxyProcess> StartTinyproxy(std::optional<ProxyCredentials> auth) {
  if (auth && (!plainCredential(auth->user) || !plainCredential(auth->password))) {
    return errs::Error::New("tinyproxy: credentials must be letters, digits and ._-");
  }
  return ProxyLauncher::Launch(
      "tinyproxy",
      [&](const std::string& dir, uint16_t port) -> errs::Result<std::vector<std::string>> {
        // No ConnectPort line: CONNECT is then allowed to every port (the packaged configuration
        // allows only 443 and 563). Running as root without User/Group keeps the current user,
        // which can write the log into the private folder.
        std::ofstream conf(dir + "/tinyproxy.conf", std::ios::trunc);
        conf << "Listen 127.0.0.1\n"
             << "Port " << port << "\n"
             << "Allow 127.0.0.1\n"
             << "Timeout 60\n"
             << "MaxClients 50\n"
             << "LogLevel Info\n"
             << "LogFile \"" << dir << "/tinyproxy.log\"\n";
        if (auth) conf << "BasicAuth " << auth->user << " " << auth->password << "\n";
        conf.close();
        if (!conf) return errs::Error::New("tinyproxy: cannot write its configuration");
        return std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
      });
}

errs::Result<ProxyProcess> StartMicrosocks(std::optional<ProxyCredentials> auth) {
  if (auth && (!plainCredential(auth->user) || !plainCredential(auth->password))) {
    return errs::Error::New("microsocks: credentials must be letters, digits and ._-");
  }
  return ProxyLauncher::Launch(
      "microsocks",
      [&](const std::string&, uint16_t port) -> errs::Result<std::vector<std::string>> {
        std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (auth) args.insert(args.end(), {"-u", auth->user, "-P", auth->password});
        return args;
      });
}

}  // namespace support
