#include "texts.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "logging/peer_text.hpp"
#include "store/store.hpp"

namespace relaycli {
namespace {

// Columns padded to their widest cell, two spaces apart; the last one is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // The widths need a full pass before the first row is written, since a later row may hold the
  // widest cell. With "NAME" above "laptop" the width is 6, so "NAME" is followed by 6 - 4 + 2 = 4
  // spaces and "laptop" by 2.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the list only grows, and a new column starts at width 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string utc(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // A date with a four-digit year takes 23 characters, as in "1970-01-01 00:00:00 UTC" for 0,
  // which fits the buffer. If it did not fit, strftime would return 0 and the result would be
  // empty.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string VersionText() {
  // The literals are joined at compile time, so VELLICOR_VERSION must itself be a string literal.
  return "vellicor-relay v" VELLICOR_VERSION "\n";
}

std::string UsageText() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> commands{{
      {"serve", "Run the relay: bridges dial in, people sign in from a browser"},
      {"user add NAME", "Add a user; the password is read from standard input"},
      {"user list", "List the users"},
      {"user remove NAME", "Remove a user who owns no machines"},
      {"user passwd NAME", "New password (read as by user add); ends the user's sign-ins"},
      {"user signout NAME", "End every sign-in of a user"},
      {"user totp NAME", "Turn on sign-in codes (TOTP) for a user; prints the QR code"},
      {"user totp NAME off", "Turn sign-in codes off for a user"},
      {"machine add NAME -owner USER", "Add a machine and print its token"},
      {"machine list", "List the machines"},
      {"machine remove NAME", "Remove a machine; its token stops working"},
      {"audit [-since 24h] [-user NAME]", "Print the audit trail, one event a line"},
      {"store copy FROM TO", "Copy a store (sqlite:PATH) into an empty one (postgres://...)"},
      {"-version", "Show version"},
  }};
  std::size_t width = 0;
  for (const auto& [command, _] : commands) width = std::max(width, command.size());
  std::string out = "vellicor-relay - a relay for vellicor bridges\n\nUsage:\n";
  out += "  vellicor-relay [-data DIR | -store URL] COMMAND\n";
  out += "  vellicor-relay [-data DIR] [-listen ADDR:PORT] [-tls-cert FILE -tls-key FILE]\n";
  out += "                 [-public-url URL] serve\n";
  out += "\nCommands:\n";
  for (const auto& [command, description] : commands) {
    out += "  ";
    out += command;
    out.append(width + 4 - command.size(), ' ');
    out += description;
    out += '\n';
  }
  out +=
      "\nA name is 1 to 64 bytes of UTF-8 without control characters or '/'; it does not start\n"
      "with '-' and neither starts nor ends with a space.\n"
      "The password is one line of standard input, asked for without echo on a terminal.\n"
      "The data folder is $XDG_STATE_HOME/vellicor-relay, else ~/.local/state/vellicor-relay,\n"
      "unless -data names another. The accounts are kept in relay.db there, unless -store names\n"
      "another file (sqlite:PATH) or a PostgreSQL database (postgres://...).\n";
  return out;
}

std::string UserTable(std::span<const store::User> users) {
  std::vector<std::vector<std::string>> rows{{"NAME", "MACHINES"}};
  for (const auto& u : users)
    rows.push_back({logging::PeerText(u.name), std::to_string(u.machines)});
  return table(rows);
}

std::string MachineTable(std::span<const store::Machine> machines, std::int64_t now) {
  std::vector<std::vector<std::string>> rows{{"NAME", "OWNER", "LAST SEEN", "ONLINE"}};
  for (const auto& m : machines) {
    rows.push_back({logging::PeerText(m.name), logging::PeerText(m.owner),
                    m.lastSeen ? utc(*m.lastSeen) : "never",
                    store::Store::SeenOnline(m, now) ? "online" : "offline"});
  }
  return table(rows);
}

}  // namespace relaycli
