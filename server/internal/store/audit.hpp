// The audit table: what happened, to whom, from where. Each call is one statement (or two, for a
// failed sign-in); callers that need more hold a Transaction. Rows are kept until pruned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "store/database.hpp"

namespace store {

// Event names, one word each, as stored and printed.
namespace audit {
inline constexpr std::string_view kSignIn = "signin";
inline constexpr std::string_view kSignInFailed = "signin_failed";
inline constexpr std::string_view kSignOut = "signout";
inline constexpr std::string_view kPasswordChanged = "password_change";
inline constexpr std::string_view kTotpOn = "totp_on";
inline constexpr std::string_view kTotpOff = "totp_off";
inline constexpr std::string_view kUserAdded = "user_add";
inline constexpr std::string_view kUserRemoved = "user_remove";
inline constexpr std::string_view kMachineAdded = "machine_add";
inline constexpr std::string_view kMachineRemoved = "machine_remove";
inline constexpr std::string_view kTerminalOpened = "terminal_open";
inline constexpr std::string_view kTerminalClosed = "terminal_close";
inline constexpr std::string_view kSessionCreated = "session_create";
inline constexpr std::string_view kSessionClosed = "session_close";
}  // namespace audit

// How long rows are kept: the serving relay prunes older ones.
inline constexpr std::int64_t kAuditKeepSeconds = 90 * 24 * 3600;

struct AuditEvent {
  std::int64_t time = 0;  // Unix seconds
  std::string event;      // one of audit::k...
  std::string user;       // empty when no user is concerned
  std::string address;    // the peer's address; empty for the command line
  std::string details;
  std::int64_t count = 1;  // failed sign-ins of the same user and address in the same minute
};

// A failed sign-in adds to the row of the same user and address in the same minute, if any.
errs::Error InsertAudit(Database& db, const AuditEvent& e);

// The rows at or after `since`, of one user if given, oldest first, at most `limit`.
errs::Result<std::vector<AuditEvent>> SelectAudit(Database& db, std::int64_t since,
                                                  const std::optional<std::string>& user,
                                                  std::size_t limit);

// Deletes the rows older than `before`.
errs::Error DeleteAuditBefore(Database& db, std::int64_t before);

}  // namespace store
