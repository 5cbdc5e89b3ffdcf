// The built vellicor-relay as a child process against temporary data folders: the commands and
// their refusals, the default folder and its permissions, secrets kept off the disk, and
// SIGKILL in the middle of machine add.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "auth/token.hpp"
#include "store/database.hpp"
#include "store/migrations.hpp"
#include "store/store.hpp"
#include "support/process/spawn.hpp"
#include "temp_folder.hpp"
#include "text_shape.hpp"

// Runs the relay binary once per command, with standard input, output and error as files in a
// temporary folder, and checks exit status, text and what is left on disk. start() spawns,
// collect() turns a wait status and the files into a Ran, and run() joins them with a time limit.
// The terminal and kill tests need the process id and drive the child themselves. Runs in one
// folder share the same three files, so they must follow one another and be collected before the
// next start. Some tests then open the database directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, so callers can poll for a file the child has
// not created yet.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing path gives 0, which fails a comparison with 0700 or 0600. The mask keeps the set-id
// and sticky bits as well, so an unexpected one of those fails the check too.
unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// This process's environment without HOME and XDG_STATE_HOME, plus `extra`.
std::vector<std::string> envWith(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Dropping both keeps the developer's own data folder out of reach and avoids a second entry
    // for the same variable when `extra` sets one of them.
    if (v.starts_with("HOME=") || v.starts_with("XDG_STATE_HOME=")) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the relay with `input` as its standard input and its output in files under `work`.
pid_t start(const fs::path& work, std::vector<std::string> args, std::string_view input,
            const std::vector<std::string>& env) {
  fs::path in = work / "stdin";
  {
    // The inner block closes the stream, which flushes it, before the file is opened again for the
    // child. Without that the relay could read a short or empty input.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f << input;
  }
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open stdin");
  // The binary's path becomes the first argument, as a program expects of its argument vector. It
  // goes in front of whatever the caller has put there, such as -data.
  args.insert(args.begin(), RELAY_BINARY);
  support::SpawnOptions options;
  options.in = support::Stdio::Fd(fd);
  options.out = support::Stdio::WriteTo((work / "stdout").string());
  options.err = support::Stdio::WriteTo((work / "stderr").string());
  auto pid = support::Spawn(args, env, options);
  ::close(fd);
  // The descriptor is closed above in either case, so this throw does not leak it.
  if (!pid) throw std::runtime_error(pid.error().Text());
  return *pid;
}

Ran collect(const fs::path& work, int waitStatus) {
  Ran r;
  // An exit with status 2 gives 2; an end by SIGKILL gives -1, which no exit status can equal.
  r.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  r.out = fileBytes(work / "stdout");
  r.err = fileBytes(work / "stderr");
  return r;
}

// Runs the relay to its end (killed after 60 s).
Ran run(const fs::path& work, std::vector<std::string> args, std::string_view input = "",
        const std::vector<std::string>& env = envWith({})) {
  pid_t pid = start(work, std::move(args), input, env);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int ws = 0;
  // With WNOHANG waitpid returns 0 while the child is still running. Once it has ended the same
  // call reaps it and fills ws, so no second wait is needed.
  while (::waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A hung child is killed and reaped so that it does not outlive the test. Its output is
      // still collected and can show where it stopped.
      ws = support::KillAndReap(pid).value();
      ADD_FAILURE() << "vellicor-relay did not finish";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return collect(work, ws);
}

// Gives a test its own data folder. The folder is not created here, so the first command has to
// make it with the right permissions. The three stream files lie beside it in tmp_, not inside, so
// a search of data_ cannot find a password in the stdin file.
class RelayCli : public ::testing::Test {
 protected:
  // Runs `-data <data> args...`.
  Ran relay(std::vector<std::string> args, std::string_view input = "") {
    // -data goes in front because options of the relay itself come before the command. A row such
    // as {"-listen=localhost:1", "serve"} still works, as its option simply follows.
    args.insert(args.begin(), {"-data", data_.string()});
    return run(tmp_.Path(), std::move(args), input);
  }

  // Must stay declared before data_, whose initializer calls tmp_.Path().
  relaytest::TempFolder tmp_;
  fs::path data_ = tmp_.Path() / "data";
};

TEST_F(RelayCli, UsersAndMachinesFromAddToRemove) {
  // The spaces are deliberate input: the whole line is the password, not its first word. The text
  // is unusual enough that finding it in a file could not be chance.
  const std::string password = "Secret-pass-9c1e never stored";
  Ran r = relay({"user", "add", "alice"}, password + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // no prompt when standard input is not a terminal
  EXPECT_EQ(mode(data_), 0700u);
  EXPECT_EQ(mode(data_ / "relay.db"), 0600u);
  ASSERT_EQ(relay({"user", "add", "bob"}, "pw-b").status, 0);  // a last line without a line feed

  r = relay({"machine", "add", "laptop", "-owner", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output is 43 URL-safe characters and a line feed. The ends_with test comes first, so the
  // size is not reduced by one when the output is empty.
  EXPECT_TRUE(r.out.ends_with("\n") &&
              relaytest::HasShape(std::string_view(r.out).substr(0, r.out.size() - 1), 43,
                                  relaytest::kUrlSafe))
      << r.out;
  EXPECT_EQ(r.err, "");
  std::string token = r.out.substr(0, 43);
  // The option may stand before the name as well as after it.
  r = relay({"machine", "add", "-owner", "bob", "desk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.substr(0, 43), token);

  r = relay({"user", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Columns are as wide as their longest entry plus two spaces: "alice" has 5 characters, so
  // "NAME" is padded to 7.
  EXPECT_EQ(r.out, "NAME   MACHINES\nalice  1\nbob    1\n");
  r = relay({"machine", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Sorted by name, not by age: desk was added after laptop and comes first.
  EXPECT_EQ(r.out,
            "NAME    OWNER  LAST SEEN  ONLINE\n"
            "desk    bob    never      offline\n"
            "laptop  alice  never      offline\n");

  // Errors: a clear line on standard error, status 1, nothing on standard output.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"user", "add", "alice"}, "vellicor-relay: user \"alice\" already exists\n"},
      {{"user", "remove", "carol"}, "vellicor-relay: no user \"carol\"\n"},
      {{"user", "remove", "alice"},
       "vellicor-relay: user \"alice\" still owns machines (laptop): remove them first\n"},
      {{"machine", "add", "laptop", "-owner", "bob"},
       "vellicor-relay: machine \"laptop\" already exists\n"},
      {{"machine", "add", "tv", "-owner", "carol"},
       "vellicor-relay: no user \"carol\" to own machine \"tv\"\n"},
      {{"machine", "remove", "tv"}, "vellicor-relay: no machine \"tv\"\n"},
  };
  // The password line is offered to every row, though only user add has a use for it. The messages
  // are compared whole, so a change of wording in the relay must be made here too.
  for (const auto& [args, err] : refusals) {
    r = relay(args, "pw\n");
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }

  // Neither secret is anywhere in the data folder, though what is stored is found there.
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(data_)) bytes += fileBytes(entry.path());
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(bytes.find(token), std::string::npos);
  // Shows that the search reads what the relay really stored. Without it, an empty or wrong folder
  // would pass the two checks above.
  EXPECT_NE(bytes.find(auth::TokenDigest(token)), std::string::npos);

  {
    // The block closes this Store before the relay is run again on the same folder.
    auto st = store::Store::Open(data_);
    ASSERT_TRUE(st);
    EXPECT_TRUE(*st->VerifyPassword("alice", password));
    // The line feed that ended the input is not part of the password.
    EXPECT_FALSE(*st->VerifyPassword("alice", password + "\n"));
    // The lookup has two levels: the outer star takes the result of the query, the arrow goes into
    // the machine it found.
    EXPECT_EQ((*st->FindMachineByToken(token))->name, "laptop");
  }

  // The order matters: alice cannot be removed while she still owns laptop, as the refusals above
  // show.
  ASSERT_EQ(relay({"machine", "remove", "laptop"}).status, 0);
  ASSERT_EQ(relay({"user", "remove", "alice"}).status, 0);
  r = relay({"machine", "list"});
  EXPECT_EQ(r.out, "NAME  OWNER  LAST SEEN  ONLINE\ndesk  bob    never      offline\n");
  auto st = store::Store::Open(data_);
  // The query itself succeeds and the inner value is empty: the token went with its machine.
  EXPECT_FALSE(*st->FindMachineByToken(token));
}

TEST_F(RelayCli, BadInputIsRefusedBeforeAnythingIsStored) {
  const std::tuple<std::vector<std::string>, std::string, int, std::string> cases[] = {
      // arguments, standard input, status, a piece of standard error
      {{"user", "add", "alice"}, "\n", 1, "the password cannot be empty"},
      {{"user", "add", "alice"}, "", 1, "no password on standard input"},
      {{"user", "add", "alice"}, std::string(2000, 'p') + "\n", 1, "longer than 1024 bytes"},
      {{"user", "add", "a/b"}, "pw\n", 1, "a user name cannot hold '/'"},
      {{"user", "add", " alice"}, "pw\n", 1, "cannot start or end with a space"},
      {{"user", "add", std::string(65, 'u')}, "pw\n", 1, "at most 64 bytes"},
      {{"user", "add", "tab\tname"}, "pw\n", 1, "control characters"},
      {{"user", "add", "-x"}, "pw\n", 1, "cannot start with '-'"},
      {{"user", "add", ""}, "pw\n", 1, "cannot be empty"},
      {{"user", "passwd", "nobody"}, "pw\n", 1, "no user \"nobody\""},
      {{"user", "signout", "nobody"}, "", 1, "no user \"nobody\""},
      {{"user", "passwd"}, "pw\n", 1, "Usage: vellicor-relay [-data DIR] user passwd NAME"},
      {{"user", "signout", "a", "b"}, "", 1, "Usage: vellicor-relay [-data DIR] user signout NAME"},
      {{"machine", "add", "box"}, "", 1, "Usage: vellicor-relay [-data DIR] machine add NAME"},
      {{"machine", "add", "a\x1b[2Jb", "-owner", "x"}, "", 1, "control characters"},
      {{"serve", "now"}, "", 1, "Commands:"},
      {{"-listen=localhost:1", "serve"}, "", 1, "is not an IP address"},
      {{"-bogus", "user", "list"}, "", 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& [args, input, status, piece] : cases) {
    Ran r = relay(args, input);
    EXPECT_EQ(r.status, status) << args[0] << " " << (args.size() > 2 ? args[2] : "");
    EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  Ran r = relay({"user", "list"});
  EXPECT_EQ(r.out, "NAME  MACHINES\n");
}

TEST_F(RelayCli, DefaultDataFolderVersionAndHelp) {
  fs::path state = tmp_.Path() / "state";
  // XDG_STATE_HOME takes precedence, and HOME names a folder that should not exist, so a fallback
  // to it would not produce the files checked below. The state folder itself is not there yet: the
  // relay has to create it.
  Ran r = run(tmp_.Path(), {"user", "add", "alice"}, "pw\n",
              envWith({"XDG_STATE_HOME=" + state.string(), "HOME=/nonexistent"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode(state / "vellicor-relay"), 0700u);
  EXPECT_EQ(mode(state / "vellicor-relay" / "relay.db"), 0600u);

  fs::path home = tmp_.Path() / "home";
  // Only the home folder exists; .local, state and the relay's own folder are left for the relay
  // to create.
  fs::create_directory(home);
  r = run(tmp_.Path(), {"user", "add", "bob"}, "pw\n", envWith({"HOME=" + home.string()}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode(home / ".local" / "state" / "vellicor-relay"), 0700u);
  EXPECT_EQ(mode(home / ".local" / "state" / "vellicor-relay" / "relay.db"), 0600u);

  r = run(tmp_.Path(), {"-version"});
  EXPECT_EQ(r.status, 0);
  // "vellicor-relay v" is 16 characters long, so the search starts at the first character of the
  // version. The first one that is neither digit nor dot must be the final line feed.
  EXPECT_TRUE(r.out.starts_with("vellicor-relay v") && r.out.ends_with("\n") &&
              r.out.find_first_not_of("0123456789.", 16) == r.out.size() - 1)
      << r.out;
  r = run(tmp_.Path(), {"-h"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this means that the text begins with the
  // heading. Help goes to standard error although the status is 0.
  EXPECT_EQ(r.err.rfind("Usage of vellicor-relay:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("user add NAME"), std::string::npos);
}

// On a terminal the password is asked for and not echoed, and the terminal is left as it was.
TEST_F(RelayCli, PasswordFromATerminalIsNotEchoed) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // grantpt and unlockpt have to follow before the slave side can be opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
  // The test keeps its own descriptor of the slave side until the end. The terminal and its
  // settings therefore outlast the child and can be inspected afterwards.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  support::SpawnOptions options;
  options.in = support::Stdio::Fd(slave);
  options.out = support::Stdio::WriteTo((tmp_.Path() / "stdout").string());
  options.err = support::Stdio::WriteTo((tmp_.Path() / "stderr").string());
  // start() would give the child a plain file as standard input, so the spawn is written out here.
  auto pid = support::Spawn({RELAY_BINARY, "-data", data_.string(), "user", "add", "alice"},
                            envWith({}), options);
  ASSERT_TRUE(pid) << pid.error().Text();

  // The prompt comes once echo is off; only then is the password typed.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Typing before the prompt could put the password on the screen while echo is still on. The
  // deadline is shared with the wait for the end of the child: 20 s for both together.
  while (fileBytes(tmp_.Path() / "stderr") != "Password: " &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // FAIL leaves the test at once, so the waiting child is killed and reaped first.
  if (fileBytes(tmp_.Path() / "stderr") != "Password: ") {
    (void)support::KillAndReap(*pid);
    FAIL() << "no prompt: " << fileBytes(tmp_.Path() / "stderr");
  }
  const std::string password = "tty-typed-secret";
  std::string typed = password + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  int ws = 0;
  bool reaped = false;
  // The assignment sits inside the condition: the loop goes on until waitpid returns this very
  // process id or the time is up, and `reaped` tells afterwards which it was.
  while (!(reaped = ::waitpid(*pid, &ws, WNOHANG) == *pid) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (!reaped) {
    ADD_FAILURE() << "user add did not finish";
    auto killed = support::KillAndReap(*pid);
    ws = killed ? *killed : 0;
  }
  Ran r = collect(tmp_.Path(), ws);
  EXPECT_EQ(r.status, 0) << r.err;

  // What the terminal showed: the line feed, never the password.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buf[256];
  // The master is non-blocking by now, so read returns -1 when nothing is left and the loop ends.
  // Otherwise it would wait for ever, as the slave side is still open.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  // Searching for the last part of the password also catches an echo that began only midway
  // through the typing.
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\n'), std::string::npos) << shown;
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // The flag is read after the child has ended, so this is the state it left behind.
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(slave);
  ::close(master);

  auto st = store::Store::Open(data_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st->VerifyPassword("alice", password));
}

// machine add killed with SIGKILL at random moments over its whole run: the database is intact
// each time, and every machine in it is whole. A token that was printed always works.
TEST_F(RelayCli, KilledDuringMachineAddLeavesAConsistentDatabase) {
  ASSERT_EQ(relay({"user", "add", "alice"}, "pw\n").status, 0);
  // The kills are spread over about the time one undisturbed machine add takes here.
  auto t0 = std::chrono::steady_clock::now();
  // Serves as the clock for the kills and also leaves one machine that the count at the end must
  // include.
  ASSERT_EQ(relay({"machine", "add", "first", "-owner", "alice"}).status, 0);
  auto once =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(std::random_device{}());
  // The range goes a quarter beyond the measured time: for 8000 us the delays run from 0 to 10000
  // us. Some runs can thus finish, while others are cut at any point before that.
  std::uniform_int_distribution<long> delayUs(0, once.count() * 5 / 4);
  std::vector<std::pair<std::string, std::string>> printed;  // machine, token
  std::vector<std::string> killed;
  constexpr int kRuns = 60;
  for (int i = 0; i < kRuns; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'm');  // not "m" + ...: GCC 12 at -O3 warns falsely (-Wrestrict)
    // start() and not relay(), because the process must be killed while it runs.
    pid_t pid =
        start(tmp_.Path(), {"-data", data_.string(), "machine", "add", name, "-owner", "alice"}, "",
              envWith({}));
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    // A run that had already ended keeps its own exit status, so status 0 below separates the
    // finished runs from the killed ones.
    auto ws = support::KillAndReap(pid);
    ASSERT_TRUE(ws) << ws.error().Text();
    Ran r = collect(tmp_.Path(), *ws);
    if (r.status == 0) {
      // 43 characters of token and the line feed.
      ASSERT_EQ(r.out.size(), 44u) << r.out;
      printed.emplace_back(name, r.out.substr(0, 43));
    } else {
      killed.push_back(name);
    }
  }

  auto db = store::Database::Open((data_ / "relay.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  auto check = db->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(*check->Step());
  EXPECT_EQ(check->Text(0), "ok");
  auto fk = db->Prepare("PRAGMA foreign_key_check");
  ASSERT_TRUE(fk);
  EXPECT_FALSE(*fk->Step());
  auto rows = db->Prepare(
      "SELECT name, owner, length(token_sha256), id, created FROM machines ORDER BY name");
  ASSERT_TRUE(rows);
  int present = 0;
  while (*rows->Step()) {
    ++present;
    EXPECT_EQ(rows->Text(1), "alice");
    // The length of a SHA-256 digest in bytes. A row with a shorter or missing digest would be a
    // half-written machine.
    EXPECT_EQ(rows->Int64(2), 32);
    EXPECT_EQ(rows->Text(3).size(), 32u);
    EXPECT_GT(rows->Int64(4), 0);
  }
  // The extra one is "first", added before the loop. With 40 printed tokens at least 41 machines
  // must be there; more are allowed, for the reason given below.
  EXPECT_GE(present, static_cast<int>(printed.size()) + 1);
  // A killed run may have committed before it printed; then its machine is whole, like the rest.
  std::printf("machine add (%lld us undisturbed): %zu of %d runs killed, %d of those kept\n",
              static_cast<long long>(once.count()), killed.size(), kRuns,
              present - 1 - static_cast<int>(printed.size()));

  auto st = store::Store::Open(data_);
  ASSERT_TRUE(st);
  for (const auto& [name, token] : printed) {
    auto found = st->FindMachineByToken(token);
    // First the query must have succeeded, then it must have found a machine.
    ASSERT_TRUE(found && *found) << name;
    EXPECT_EQ((*found)->name, name);
  }
}

}  // namespace

namespace {

// The data folder is narrowed to 0700 by every command, whatever mode it was left in.
TEST_F(RelayCli, AWideDataFolderIsNarrowed) {
  const std::vector<std::vector<std::string>> commands = {
      {"user", "list"}, {"machine", "list"}, {"user", "add", "alice"}};
  for (const auto& command : commands) {
    fs::create_directories(data_);
    ASSERT_EQ(::chmod(data_.c_str(), 0777), 0);
    Ran r = relay(command, "pw-alice\n");
    EXPECT_EQ(r.status, 0) << command[0] << " " << command[1] << ": " << r.err;
    EXPECT_EQ(mode(data_), 0700u) << command[0] << " " << command[1];
  }
}

// user list and machine list only read: another process's write transaction does not hold them
// up, and a lock that keeps readers out too ends them after 5 s with a clear message.
TEST_F(RelayCli, ListingReadsWithoutMigratingAndSaysWhenTheDatabaseIsBusy) {
  ASSERT_EQ(relay({"user", "add", "alice"}, "pw-alice\n").status, 0);
  const std::string file = (data_ / "relay.db").string();
  {
    auto writer = store::Database::Open(file);
    ASSERT_TRUE(writer);
    ASSERT_FALSE(writer->Exec("BEGIN IMMEDIATE"));
    Ran r = relay({"user", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("alice"), std::string::npos) << r.out;
    EXPECT_EQ(relay({"machine", "list"}).status, 0);
    ASSERT_FALSE(writer->Exec("ROLLBACK"));
  }
  {
    auto holder = store::Database::Open(file);
    ASSERT_TRUE(holder);
    ASSERT_FALSE(
        holder->Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                     "UPDATE users SET created = created"));
    auto began = std::chrono::steady_clock::now();
    Ran r = relay({"user", "list"});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the database is busy: another process"), std::string::npos) << r.err;
    EXPECT_LT(took, 30s);  // it gives up after its 5 s, not never
    ASSERT_FALSE(holder->Exec("ROLLBACK"));
  }
}

// A database at an older schema version is not migrated by a command that only reads: it says
// which command migrates it. One from a newer relay is refused.
TEST_F(RelayCli, ListingAnOlderOrNewerDatabaseSaysWhatToDo) {
  fs::create_directories(data_);
  ::chmod(data_.c_str(), 0700);
  const std::string file = (data_ / "relay.db").string();
  ASSERT_GE(store::SchemaSteps(), 2u);
  {
    auto db = store::Database::Open(file);
    ASSERT_TRUE(db);
    ASSERT_FALSE(store::Migrate(*db, store::SchemaSteps() - 1));
  }
  Ran r = relay({"user", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("older than this relay's"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("to migrate it first"), std::string::npos) << r.err;
  {
    auto db = store::Database::Open(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(store::SchemaVersion(*db).value(), store::SchemaSteps() - 1);  // left as it was
  }
  ASSERT_EQ(relay({"user", "add", "alice"}, "pw-alice\n").status, 0);  // migrates
  r = relay({"user", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("alice"), std::string::npos);
  {
    auto db = store::Database::Open(file);
    ASSERT_TRUE(db);
    std::string set = "PRAGMA user_version = " + std::to_string(store::SchemaSteps() + 1);
    ASSERT_FALSE(db->Exec(set.c_str()));
  }
  r = relay({"machine", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("newer than this relay knows"), std::string::npos) << r.err;
}

// -store: the forms it takes, and a PostgreSQL URL's password is never shown, not even when the
// server it names cannot be reached. Port 1 on loopback has no PostgreSQL.
TEST_F(RelayCli, TheStoreOptionRefusesOtherFormsAndNeverShowsAPassword) {
  const std::string secret = "Pg-pass-5d2e never shown";
  for (const std::string& url : {"postgres://relay:" + secret + "@127.0.0.1:1/relay",
                                 "postgresql://relay@127.0.0.1:1/relay?password=" + secret}) {
    Ran r = relay({"-store", url, "user", "list"});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_NE(r.err.find("the relay's store is unavailable: postgres://relay@127.0.0.1:1/relay"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  }
  for (std::string bad : {"mysql://x@127.0.0.1/db", "sqlite:", "relay.db"}) {
    Ran r = relay({"-store", bad, "user", "list"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("-store"), std::string::npos) << r.err;
  }
  // sqlite:PATH is a file like the default one, its folder made as the data folder is.
  fs::path file = tmp_.Path() / "elsewhere" / "accounts.db";
  ASSERT_EQ(relay({"-store", "sqlite:" + file.string(), "user", "add", "alice"}, "pw\n").status, 0);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(file.parent_path()), 0700u);
  Ran listed = relay({"-store", "sqlite:" + file.string(), "user", "list"});
  EXPECT_NE(listed.out.find("alice"), std::string::npos) << listed.out << listed.err;
  EXPECT_FALSE(fs::exists(data_ / "relay.db"));
}

}  // namespace
