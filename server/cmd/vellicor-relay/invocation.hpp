// What one command line asks the relay's program to do, decided without doing any of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace relaycli {

enum class Action {
  Exit,     // print `err` to standard error and end with `status` (option and usage errors, -h)
  Version,  // print the version line, status 0
  UserAdd,
  UserList,
  UserRemove,
  UserTotpOn,  // prints the URI and its QR code
  UserTotpOff,
  UserPasswd,   // a new password for the user, read as UserAdd reads it; their sign-ins end
  UserSignOut,  // ends every sign-in of the user
  MachineAdd,
  MachineList,
  MachineRemove,
  Audit,      // prints the audit trail's events since `since` seconds ago, of `auditUser` if given
  StoreCopy,  // copies the store at `copyFrom` into the empty one at `copyTo`
  Serve,      // run the server until SIGINT or SIGTERM
};

struct Invocation {
  Action action = Action::Exit;
  int status = 0;
  std::string err;

  std::string dataDir;   // the -data value; empty for the default folder
  std::string store;     // the -store value; empty for relay.db in the data folder
  std::string name;      // the user or machine named by add and remove
  std::string owner;     // machine add's -owner
  std::string copyFrom;  // store copy's FROM and TO, as given (sqlite:PATH or postgres://...)
  std::string copyTo;

  std::int64_t since = 24 * 3600;        // audit: how far back, in seconds
  std::optional<std::string> auditUser;  // audit: only this user's events

  std::string listen = "127.0.0.1:8080";  // serve: the address and port to listen on
  std::string tlsCert;  // serve: TLS with this certificate chain and key (both or neither)
  std::string tlsKey;
  std::string publicUrl;                    // serve: the address people open
  std::size_t maxConnsPerAddress = 256;     // serve: open connections per client address
  std::size_t maxSocketsPerUser = 32;       // serve: open page sockets per user
  std::vector<std::string> trustedProxies;  // serve: -trusted-proxy values, as given
  std::string redis;                        // serve: -redis, as given
  std::string metricsListen;                // serve: where GET /metrics is answered; empty: off
};

// Decides from the arguments after the program name.
Invocation Interpret(std::span<const std::string> args);

}  // namespace relaycli
