// Error values passed across module boundaries: a text, an optional system error code and the
// error it wraps. An empty Error means success.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace errs {

class Error {
 public:
  Error() = default;

  static Error New(std::string text) { return Error(std::move(text), {}, nullptr); }

  // An error carrying a system error code; its text is the code's message unless given.
  static Error FromCode(std::error_code ec, std::string text = {}) {
    if (text.empty()) text = ec.message();
    return Error(std::move(text), ec, nullptr);
  }

  // "prefix: cause", keeping the cause reachable.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.Text();
    return Error(std::move(text), {}, cause.node_);
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }

  const std::string& Text() const noexcept {
    static const std::string empty;
    return node_ ? node_->text : empty;
  }

  Error Cause() const { return node_ ? Error(node_->cause) : Error(); }

  // The first system error code found along the chain, or an empty code.
  std::error_code Code() const noexcept {
    for (auto n = node_; n; n = n->cause) {
      if (n->code) return n->code;
    }
    return {};
  }

 private:
  struct Node {
    std::string text;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error(std::string text, std::error_code ec, std::shared_ptr<const Node> cause)
      : node_(std::make_shared<const Node>(Node{std::move(text), ec, std::move(cause)})) {}

  std::shared_ptr<const Node> node_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errs
