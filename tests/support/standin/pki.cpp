// Runs the openssl command line to make a small certificate authority and its certificates.
#include "support/standin/pki.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

// Builds a throwaway set of keys and certificates by running openssl once or twice for each
// certificate and waiting for each run. The constructor does all the work through Make(), which
// writes the configuration and the CA's bookkeeping files, creates the CA, and then has it sign
// the other certificates. The self-signed one bypasses the CA. The first step that fails ends the
// sequence, and its error stays in status_. Everything lives in one temporary folder, which the
// destructor deletes.
extern char** environ;

namespace standin {
namespace {

// Every openssl run appends its output here, so a failure can show it.
constexpr const char* kLogName = "openssl.log";

// A file that cannot be opened gives an empty string, so a missing log just leaves the error
// message shorter.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs openssl with args, its output going to the log; fails unless it exits with 0.
errs::Error RunOpenssl(const std::string& dir, const std::vector<std::string>& args) {
  const std::string log = dir + "/" + kLogName;
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into the strings of argv, so argv must not change or go away before the
  // spawn. The null pointer added below ends the list, as exec requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so a failure message shows the output of the earlier runs as well as
  // that of the failed one.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, because the actions run in order and stderr is to share
  // the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    return errs::Error::FromCode(std::error_code(rc, std::generic_category()),
                                 "cannot run openssl: " + std::generic_category().message(rc));
  }
  int status = 0;
  // A signal can interrupt the wait before the child has finished, so it is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errs::Error::New("openssl " + args.front() + " failed:\n" + ReadFile(log));
  }
  return {};
}

// The configuration for "openssl req" and "openssl ca": the extensions of each kind of
// certificate and the CA's bookkeeping files.
std::string Config(const std::string& dir) {
  // The -extensions argument picks one of the *_ext sections by name. "unique_subject = no"
  // matters because three certificates signed by the CA share the subject CN=localhost.
  return "[req]\n"
         "distinguished_name = dn\n"
         "[dn]\n"
         "[ca_ext]\n"
         "basicConstraints = critical, CA:TRUE\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[server_ext]\n"
         "basicConstraints = CA:FALSE\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
         "[wrong_ext]\n"
         "basicConstraints = CA:FALSE\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:wrong.example\n"
         "[cn_only_ext]\n"
         "basicConstraints = CA:FALSE\n"
         "extendedKeyUsage = serverAuth\n"
         "[ca]\n"
         "default_ca = test_ca\n"
         "[test_ca]\n"
         "database = " +
         dir +
         "/index.txt\n"
         "new_certs_dir = " +
         dir +
         "/issued\n"
         "serial = " +
         dir +
         "/serial\n"
         "default_md = sha256\n"
         "policy = any_name\n"
         "unique_subject = no\n"
         "copy_extensions = none\n"
         "[any_name]\n"
         "commonName = supplied\n";
}

errs::Error WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Closing flushes the buffered text, so the check after it also catches write errors that appear
  // only then.
  out.close();
  if (!out) return errs::Error::New("cannot write " + path);
  return {};
}

}  // namespace

TestPKI::TestPKI() {
  status_ = Make();
}

TestPKI::~TestPKI() {
  // Empty when no folder was made, so there is nothing to remove.
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

errs::Error TestPKI::Make() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "standin-pki-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return errs::Error::FromCode(std::error_code(errno, std::generic_category()),
                                 "cannot make a temporary folder");
  }
  // Set before any later step can fail, so the destructor also removes a half-filled folder.
  dir_ = pattern;
  const std::string conf = dir_ + "/openssl.cnf";
  if (auto err = WriteFile(conf, Config(dir_))) return err;
  if (auto err = WriteFile(dir_ + "/index.txt", "")) return err;
  // "openssl ca" reads this as hexadecimal and advances it with each signature: server gets 1000,
  // wrong-host 1001, cn-only 1002 and expired 1003.
  if (auto err = WriteFile(dir_ + "/serial", "1000\n")) return err;
  std::error_code ec;
  std::filesystem::create_directory(dir_ + "/issued", ec);
  if (ec) return errs::Error::FromCode(ec, "cannot make " + dir_ + "/issued");

  // P-256 keys: made in a moment, and usable with every TLS version a test needs.
  const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-noenc"};
  // The caller's arguments come first because the subcommand must lead; RunOpenssl also names it
  // in its error.
  auto request = [&](std::vector<std::string> args, const std::string& key) {
    args.insert(args.end(), newKey.begin(), newKey.end());
    args.insert(args.end(), {"-keyout", key, "-config", conf});
    return RunOpenssl(dir_, args);
  };

  caFile_ = dir_ + "/ca.pem";
  const std::string caKey = dir_ + "/ca.key";
  if (auto err = request({"req", "-x509", "-new", "-days", "3650", "-subj", "/CN=Standin Test CA",
                          "-extensions", "ca_ext", "-out", caFile_},
                         caKey)) {
    return err;
  }

  // A key and request for the name, then the CA's signature with the given extensions and dates.
  auto issue = [&](const std::string& name, const std::string& cn, const std::string& ext,
                   std::vector<std::string> dates) -> errs::Result<CertFiles> {
    CertFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
    const std::string csr = dir_ + "/" + name + ".csr";
    if (auto err = request({"req", "-new", "-subj", "/CN=" + cn, "-out", csr}, files.key)) {
      return err;
    }
    // -batch signs without asking for confirmation, which could not be given with stdin on
    // /dev/null.
    std::vector<std::string> args{"ca",    "-batch",   "-config", conf,          "-cert",
                                  caFile_, "-keyfile", caKey,     "-in",         csr,
                                  "-out",  files.cert, "-notext", "-extensions", ext};
    args.insert(args.end(), dates.begin(), dates.end());
    if (auto err = RunOpenssl(dir_, args)) return err;
    return files;
  };

  auto server = issue("server", "localhost", "server_ext", {"-days", "365"});
  if (!server) return server.error();
  server_ = *server;
  auto wrong = issue("wrong-host", "wrong.example", "wrong_ext", {"-days", "365"});
  if (!wrong) return wrong.error();
  wrongHost_ = *wrong;
  auto cnOnly = issue("cn-only", "localhost", "cn_only_ext", {"-days", "365"});
  if (!cnOnly) return cnOnly.error();
  nameInCNOnly_ = *cnOnly;
  // Uses the same name and extensions as the server certificate, so the dates are what sets it
  // apart.
  auto expired = issue("expired", "localhost", "server_ext",
                       {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
  if (!expired) return expired.error();
  expired_ = *expired;

  selfSigned_ = CertFiles{dir_ + "/self-signed.pem", dir_ + "/self-signed.key"};
  // With -x509, req signs with the new key itself and takes the extensions straight from the
  // configuration.
  if (auto err = request({"req", "-x509", "-new", "-days", "365", "-subj", "/CN=localhost",
                          "-extensions", "server_ext", "-out", selfSigned_.cert},
                         selfSigned_.key)) {
    return err;
  }
  return {};
}

}  // namespace standin
