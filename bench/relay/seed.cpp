// Writing the benchmark's user and machines.
#include "seed.hpp"

#include "store/store.hpp"

namespace relaybench {

// Opens the relay's store, adds two users and their machines, and gathers every new machine's
// token for the bridges to use later. The first failing step ends the work and hands its error to
// the caller.
errs::Result<Accounts> Seed(const std::string& dataDir, int idleMachines) {
  auto st = store::Store::Open(dataDir);
  if (!st) return errs::Error::Wrap("opening the relay's data", st.error());
  Accounts a;
  a.user = "bench";
  a.password = "relay bench password, used on loopback only";
  if (auto err = st->AddUser(a.user, a.password)) return err;
  if (auto err = st->AddUser("fleet", a.password)) return err;
  // The count must not be negative, since the cast would turn -1 into an enormous reservation.
  a.idleTokens.reserve(static_cast<std::size_t>(idleMachines));
  for (int i = 1; i <= idleMachines; ++i) {
    auto token = st->AddMachine("idle-" + std::to_string(i), "fleet");
    if (!token) return token.error();
    a.idleTokens.push_back(std::move(*token));
  }
  auto flood = st->AddMachine(kFloodMachine, a.user);
  if (!flood) return flood.error();
  a.floodToken = std::move(*flood);
  auto tmux = st->AddMachine(kTmuxMachine, a.user);
  if (!tmux) return tmux.error();
  a.tmuxToken = std::move(*tmux);
  return a;
}

}  // namespace relaybench
