#include "app.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "data_dir.hpp"
#include "invocation.hpp"
#include "logging/logging.hpp"
#include "password_input.hpp"
#include "serve/server.hpp"
#include "store/names.hpp"
#include "store/store.hpp"
#include "texts.hpp"

namespace relaycli {
namespace {

void writeErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "vellicor-relay: what went wrong", status 1.
int fail(const errs::Error& err) {
  writeErr("vellicor-relay: " + err.Text() + "\n");
  return 1;
}

errs::Result<store::Store> openStore(const std::string& dataDir) {
  std::filesystem::path dir = dataDir;
  if (dir.empty()) {
    auto def = DefaultDataDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (!def) return def.error();
    dir = *def;
  }
  return store::Store::Open(dir);
}

int addUser(const Invocation& inv) {
  // The name is checked before the password is asked for.
  if (auto err = store::CheckName("user", inv.name)) return fail(err);
  auto password = ReadPassword(STDIN_FILENO, STDERR_FILENO);
  if (!password) return fail(password.error());
  auto st = openStore(inv.dataDir);
  errs::Error err = st ? st->AddUser(inv.name, *password) : st.error();
  OPENSSL_cleanse(password->data(), password->size());
  if (err) return fail(err);
  return 0;
}

int act(const Invocation& inv) {
  if (inv.action == Action::UserAdd) return addUser(inv);
  auto st = openStore(inv.dataDir);
  if (!st) return fail(st.error());
  switch (inv.action) {
    case Action::UserList: {
      auto users = st->ListUsers();
      if (!users) return fail(users.error());
      logging::Out(UserTable(*users));
      return 0;
    }
    case Action::UserRemove:
      if (auto err = st->RemoveUser(inv.name)) return fail(err);
      return 0;
    case Action::MachineAdd: {
      auto token = st->AddMachine(inv.name, inv.owner);
      if (!token) return fail(token.error());
      logging::Out(*token + "\n");
      return 0;
    }
    case Action::MachineList: {
      auto machines = st->ListMachines();
      if (!machines) return fail(machines.error());
      logging::Out(MachineTable(*machines, static_cast<std::int64_t>(std::time(nullptr))));
      return 0;
    }
    case Action::MachineRemove:
      if (auto err = st->RemoveMachine(inv.name)) return fail(err);
      return 0;
    case Action::Serve: {
      serve::Options options{inv.listen, inv.tlsCert, inv.tlsKey};
      options.trustedProxies = inv.trustedProxies;
      if (auto err = serve::Run(options, std::move(*st))) return fail(err);
      return 0;
    }
    default:
      return 1;
  }
}

}  // namespace

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Invocation inv = Interpret(args);
  switch (inv.action) {
    case Action::Exit:
      writeErr(inv.err);
      return inv.status;
    case Action::Version:
      logging::Out(VersionText());
      return 0;
    default:
      return act(inv);
  }
}

}  // namespace relaycli
