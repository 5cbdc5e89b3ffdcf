#include "support/postgres/postgres.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "support/process/spawn.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// The newest PostgreSQL whose server binaries Debian put in /usr/lib/postgresql/N/bin.
fs::path binaries() {
  std::error_code ec;
  fs::path best;
  int bestVersion = 0;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int v = std::atoi(e.path().filename().c_str());
    if (v > bestVersion && fs::exists(e.path() / "bin" / "initdb", ec) &&
        fs::exists(e.path() / "bin" / "pg_ctl", ec)) {
      best = e.path() / "bin";
      bestVersion = v;
    }
  }
  return best;
}

bool root() {
  return ::geteuid() == 0;
}

// argv run as the cluster's owner: the postgres user when we are root.
std::vector<std::string> asOwner(std::vector<std::string> argv) {
  if (!root()) return argv;
  std::vector<std::string> out{"/usr/sbin/runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

errs::Error run(const std::vector<std::string>& argv, const fs::path& log) {
  SpawnOptions opts;
  opts.out = Stdio::AppendTo(log.string());
  opts.err = Stdio::SameAsOutput();
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
  auto pid = Spawn(argv, env, opts);
  if (!pid) return errs::Error::Wrap(argv.front(), pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errs::Error::New(argv[argv.size() > 4 && root() ? 4 : 0] + " failed: see " +
                            log.string());
  }
  return {};
}

// A port nothing listens on now: the kernel's pick for a socket bound to port 0.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A postmaster that ended but was not reaped yet (its parent is not us) counts as gone.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
  }
  return false;
}

}  // namespace

std::string Postgres::Missing() {
  if (binaries().empty()) {
    return "PostgreSQL's server is not installed (no /usr/lib/postgresql/N/bin/initdb): "
           "apt-get install postgresql";
  }
  if (root()) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) return "there is no postgres user to own a test cluster";
  }
  return {};
}

errs::Result<std::unique_ptr<Postgres>> Postgres::Start() {
  if (auto why = Missing(); !why.empty()) return errs::Error::New(why);
  std::unique_ptr<Postgres> pg(new Postgres());
  std::string tmpl = (fs::temp_directory_path() / "relay-pg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return errs::Error::New("mkdtemp failed");
  pg->dir_ = tmpl;
  pg->bin_ = binaries();
  if (root()) {
    passwd* pw = ::getpwnam("postgres");
    if (::chown(pg->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return errs::Error::New("cannot give " + pg->dir_.string() + " to postgres");
    }
  }
  fs::path log = pg->dir_ / "setup.log";
  if (auto err =
          run(asOwner({(pg->bin_ / "initdb").string(), "-D", (pg->dir_ / "data").string(), "-U",
                       "postgres", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"}),
              log)) {
    return err;
  }
  // A port taken between the pick and the start is picked again.
  errs::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    pg->port_ = freePort();
    last = pg->launch();
    if (!last) return pg;
  }
  return last;
}

errs::Error Postgres::launch() {
  fs::path data = dir_ / "data";
  std::string options = "-k " + dir_.string() + " -p " + std::to_string(port_) +
                        " -c listen_addresses=127.0.0.1 -c fsync=off";
  if (auto err =
          run(asOwner({(bin_ / "pg_ctl").string(), "-D", data.string(), "-l",
                       (dir_ / "server.log").string(), "-w", "-t", "60", "-o", options, "start"}),
              dir_ / "setup.log")) {
    return err;
  }
  std::ifstream pidFile(data / "postmaster.pid");
  long pid = 0;
  pidFile >> pid;
  if (pid <= 0) return errs::Error::New("no postmaster.pid after pg_ctl start");
  pid_ = static_cast<pid_t>(pid);
  return {};
}

errs::Error Postgres::Stop() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGINT);
  // A fast shutdown takes well under a second; bounded at a minute for a loaded machine.
  for (int i = 0; i < 6000 && alive(pid_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (alive(pid_)) return errs::Error::New("PostgreSQL did not stop");
  pid_ = -1;
  std::error_code ec;
  // Its pid file goes last.
  for (int i = 0; i < 6000 && fs::exists(dir_ / "data" / "postmaster.pid", ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

errs::Error Postgres::Resume() {
  if (pid_ > 0) return {};
  return launch();
}

Postgres::~Postgres() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

errs::Result<std::string> Postgres::NewDatabase() {
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  std::string base = "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/";
  std::string admin = base + "postgres";
  PGconn* conn = PQconnectdb(admin.c_str());
  std::string err;
  if (PQstatus(conn) != CONNECTION_OK) {
    err = PQerrorMessage(conn);
  } else {
    // The name is ours (digits and underscores), not input.
    std::string sql = "CREATE DATABASE " + name;
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) err = PQresultErrorMessage(res);
    PQclear(res);
  }
  PQfinish(conn);
  if (!err.empty()) return errs::Error::New("create a test database: " + err);
  return base + name;
}

Postgres* Postgres::Shared(std::string* why) {
  static errs::Result<std::unique_ptr<Postgres>> shared = Start();
  if (!shared) {
    if (why) *why = shared.error().Text();
    return nullptr;
  }
  return shared->get();
}

}  // namespace support
