// Turning a failed system call's errno into an error value: "prefix: No such file or directory".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "errs/errs.hpp"

namespace errs {

inline Error ErrnoError(std::string_view prefix, int err) {
  std::error_code ec(err, std::generic_category());
  std::string text(prefix);
  text += ": ";
  text += ec.message();
  return Error::FromCode(ec, std::move(text));
}

}  // namespace errs
