// GET /readyz: whether this relay can serve, by a list of named checks (the store answers; more,
// such as a shared message bus, can be added by the server). Each check is run at most once a
// second however often /readyz is asked, and a check under way answers its callers with the
// last result, so that the endpoint cannot be used to pile up work. Network executor only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace web {

class Readiness {
 public:
  using Check = std::function<boost::asio::awaitable<errs::Error>()>;

  void Add(std::string name, Check check);
  // Empty when every check passed; otherwise "NAME: why" of the first that failed.
  boost::asio::awaitable<errs::Error> Ready();

 private:
  struct Entry {
    std::string name;
    Check check;
    errs::Error last;
    bool ran = false;
    bool running = false;
    std::chrono::steady_clock::time_point at{};
  };
  std::vector<Entry> checks_;
};

}  // namespace web
