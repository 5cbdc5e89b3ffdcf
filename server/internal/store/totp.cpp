#include "store/totp.hpp"

#include "logging/peer_text.hpp"

namespace store {

errs::Error UpdateTotpSecret(Database& db, std::string_view name,
                             const std::optional<std::string>& secret) {
  auto stmt =
      db.Prepare("UPDATE users SET totp_secret = ?2, totp_last_step = NULL WHERE name = ?1");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name);
  if (secret) stmt->BindBlob(2, *secret);
  if (auto err = stmt->Run()) return errs::Error::Wrap("set the second factor", err);
  if (db.Changes() == 0) {
    return errs::Error::New("no user \"" + logging::PeerText(name) + "\"");
  }
  return {};
}

errs::Result<std::optional<TotpState>> SelectTotp(Database& db, std::string_view name) {
  auto stmt = db.Prepare(
      "SELECT totp_secret, totp_last_step FROM users WHERE name = ?1 AND totp_secret IS NOT NULL");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name);
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<TotpState>();
  TotpState state{stmt->Blob(0), std::nullopt};
  if (!stmt->IsNull(1)) state.lastStep = stmt->Int64(1);
  return std::optional<TotpState>(std::move(state));
}

errs::Result<bool> UseTotpStep(Database& db, std::string_view name, std::int64_t step) {
  auto stmt = db.Prepare(
      "UPDATE users SET totp_last_step = ?2 WHERE name = ?1 AND totp_secret IS NOT NULL AND "
      "(totp_last_step IS NULL OR totp_last_step < ?2)");
  if (!stmt) return stmt.error();
  stmt->BindText(1, name).BindInt64(2, step);
  if (auto err = stmt->Run()) return errs::Error::Wrap("record the code", err);
  return db.Changes() > 0;
}

}  // namespace store
