#include "store/unavailable.hpp"

#include <system_error>

namespace store {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "store"; }
  std::string message(int) const override { return kUnavailableReason; }
};

const Category& category() {
  static const Category c;
  return c;
}

}  // namespace

errs::Error Unavailable(const std::string& detail) {
  return errs::Error::FromCode(std::error_code(1, category()),
                               std::string(kUnavailableReason) + ": " + detail);
}

bool IsUnavailable(const errs::Error& err) {
  return err.Code().category() == category();
}

}  // namespace store
