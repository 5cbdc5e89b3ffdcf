#include "web/signin_pages.hpp"

#include <algorithm>

namespace web {

void SignInPages::Add(const std::string& digest, std::weak_ptr<net::WsPeer> page) {
  pages_[digest].push_back(std::move(page));
}

void SignInPages::End(const std::vector<std::string>& digests) {
  for (const auto& d : digests) End(d);
}

void SignInPages::End(const std::string& digest) {
  auto it = pages_.find(digest);
  if (it == pages_.end()) return;
  auto pages = std::move(it->second);
  pages_.erase(it);
  for (const auto& weak : pages) {
    if (auto page = weak.lock()) page->Close(kSignInEndedCode, kSignInEndedReason);
  }
}

std::vector<std::string> SignInPages::Digests() {
  std::vector<std::string> out;
  out.reserve(pages_.size());
  for (auto it = pages_.begin(); it != pages_.end();) {
    std::erase_if(it->second, [](const auto& weak) {
      auto page = weak.lock();
      return !page || page->Ended();
    });
    if (it->second.empty()) {
      it = pages_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

}  // namespace web
