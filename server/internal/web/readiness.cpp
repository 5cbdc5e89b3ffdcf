#include "web/readiness.hpp"

namespace web {
namespace {

constexpr auto kFresh = std::chrono::seconds(1);

}  // namespace

void Readiness::Add(std::string name, Check check) {
  checks_.push_back({std::move(name), std::move(check)});
}

boost::asio::awaitable<errs::Error> Readiness::Ready() {
  // By index: a check may suspend, and Add is only called before serving starts.
  for (std::size_t i = 0; i < checks_.size(); ++i) {
    auto now = std::chrono::steady_clock::now();
    if (!checks_[i].running && (!checks_[i].ran || now - checks_[i].at >= kFresh)) {
      checks_[i].running = true;
      errs::Error result = co_await checks_[i].check();
      Entry& e = checks_[i];
      e.running = false;
      e.ran = true;
      e.at = std::chrono::steady_clock::now();
      e.last = std::move(result);
    }
    const Entry& e = checks_[i];
    if (!e.ran) co_return errs::Error::New(e.name + ": not checked yet");
    if (e.last) co_return errs::Error::Wrap(e.name, e.last);
  }
  co_return errs::Error();
}

}  // namespace web
