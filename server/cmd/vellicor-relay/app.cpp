#include "app.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "audit_text.hpp"
#include "data_dir.hpp"
#include "invocation.hpp"
#include "logging/logging.hpp"
#include "logging/peer_text.hpp"
#include "password_input.hpp"
#include "serve/server.hpp"
#include "store/copy.hpp"
#include "store/names.hpp"
#include "store/store.hpp"
#include "texts.hpp"
#include "totp_text.hpp"

namespace relaycli {
namespace {

// One write may take only part of the text, so the loop goes on with what is left. An interrupted
// call is retried; another failure, or a write of nothing, gives up on the rest.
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

errs::Result<store::Store> openStore(const Invocation& inv, bool toRead = false) {
  if (!inv.store.empty()) {
    auto where = store::Location::Parse(inv.store);
    if (!where) return where.error();
    return toRead ? store::Store::OpenToRead(*where) : store::Store::Open(*where);
  }
  std::filesystem::path dir = inv.dataDir;
  if (dir.empty()) {
    auto def = DefaultDataDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (!def) return def.error();
    dir = *def;
  }
  if (auto err = NarrowDataDir(dir)) return err;
  return toRead ? store::Store::OpenToRead(dir) : store::Store::Open(dir);
}

int addUser(const Invocation& inv) {
  // The name is checked before the password is asked for.
  if (auto err = store::CheckName("user", inv.name)) return fail(err);
  auto password = ReadPassword(STDIN_FILENO, STDERR_FILENO);
  if (!password) return fail(password.error());
  auto st = openStore(inv);
  errs::Error err = st ? st->AddUser(inv.name, *password) : st.error();
  OPENSSL_cleanse(password->data(), password->size());
  if (err) return fail(err);
  return 0;
}

int totpOn(store::Store& st, const std::string& user) {
  auto secret = st.EnableTotp(user);
  if (!secret) return fail(secret.error());
  std::string uri = TotpUri(user, *secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  auto qr = QrText(uri);
  std::string out = "TOTP is on for " + logging::PeerText(user) +
                    ": from now on a sign-in needs a code too. Scan the code below with an "
                    "authenticator app, or give it this URI:\n" +
                    uri + "\n";
  if (qr) out += *qr;
  logging::Out(out);
  OPENSSL_cleanse(uri.data(), uri.size());
  if (!qr) return fail(qr.error());
  return 0;
}

int changePassword(const Invocation& inv) {
  auto st = openStore(inv);
  if (!st) return fail(st.error());
  // An unknown user is refused before the password is asked for.
  auto known = store::UserExists(st->database(), inv.name);
  if (!known) return fail(known.error());
  if (!*known) return fail(errs::Error::New("no user \"" + logging::PeerText(inv.name) + "\""));
  auto password = ReadPassword(STDIN_FILENO, STDERR_FILENO);
  if (!password) return fail(password.error());
  errs::Error err = st->SetPassword(inv.name, *password);
  OPENSSL_cleanse(password->data(), password->size());
  if (err) return fail(err);
  return 0;
}

int copyStore(const Invocation& inv) {
  auto from = store::Location::Parse(inv.copyFrom);
  if (!from) return fail(from.error());
  auto to = store::Location::Parse(inv.copyTo);
  if (!to) return fail(to.error());
  auto copied = store::CopyStore(*from, *to);
  if (!copied) return fail(copied.error());
  logging::Out("Copied " + std::to_string(copied->users) + " users, " +
               std::to_string(copied->machines) + " machines, " + std::to_string(copied->signIns) +
               " sign-ins and " + std::to_string(copied->auditEvents) + " audit events from " +
               from->Shown() + " to " + to->Shown() + "\n");
  return 0;
}

int act(const Invocation& inv) {
  if (inv.action == Action::UserAdd) return addUser(inv);
  if (inv.action == Action::StoreCopy) return copyStore(inv);
  if (inv.action == Action::UserPasswd) return changePassword(inv);
  const bool onlyReads = inv.action == Action::UserList || inv.action == Action::MachineList ||
                         inv.action == Action::Audit;
  auto st = openStore(inv, onlyReads);
  if (!st) return fail(st.error());
  switch (inv.action) {
    case Action::UserList: {
      auto users = st->ListUsers();
      if (!users) return fail(users.error());
      logging::Out(UserTable(*users));
      return 0;
    }
    case Action::UserTotpOn:
      return totpOn(*st, inv.name);
    case Action::UserTotpOff:
      if (auto err = st->DisableTotp(inv.name)) return fail(err);
      logging::Out("TOTP is off for " + logging::PeerText(inv.name) + "\n");
      return 0;
    case Action::Audit: {
      auto since = static_cast<std::int64_t>(std::time(nullptr)) - inv.since;
      auto events = st->ReadAudit(since, inv.auditUser);
      if (!events) return fail(events.error());
      logging::Out(AuditLines(*events));
      return 0;
    }
    case Action::UserRemove:
      if (auto err = st->RemoveUser(inv.name)) return fail(err);
      return 0;
    case Action::UserSignOut:
      if (auto err = st->SignOutUser(inv.name)) return fail(err);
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
      options.publicUrl = inv.publicUrl;
      options.maxConnectionsPerAddress = inv.maxConnsPerAddress;
      options.maxSocketsPerUser = inv.maxSocketsPerUser;
      options.trustedProxies = inv.trustedProxies;
      options.redis = inv.redis;
      options.metricsListen = inv.metricsListen;
      if (auto err = serve::Run(options, std::move(*st))) return fail(err);
      return 0;
    }
    default:
      return 1;
  }
}

}  // namespace

int Run(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start
  // past the end.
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
