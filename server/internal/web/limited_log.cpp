#include "web/limited_log.hpp"

#include "logging/logging.hpp"

namespace web {

void LimitedLog::Add(std::string line) {
  if (!open_) {
    logging::Log(line);
    open_ = true;
    arm();
    return;
  }
  ++counted_;
  latest_ = std::move(line);
}

void LimitedLog::arm() {
  timer_.expires_after(kPeriod);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    if (counted_ == 0) {
      open_ = false;
      return;
    }
    logging::Log(std::to_string(counted_) +
                 " more failed or refused sign-ins in the last minute; " +
                 "the latest: " + latest_);
    counted_ = 0;
    latest_.clear();
    arm();
  });
}

}  // namespace web
