#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {
namespace {

void appendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  counts_.assign(bounds_.size() + 1, 0);
}

std::vector<double> Histogram::CallBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

void Histogram::Observe(double value) {
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++counts_[static_cast<std::size_t>(at)];
  sum_ += value;
  ++count_;
}

void Histogram::Write(std::string& out, std::string_view name) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i];
    out += name;
    out += "_bucket{le=\"";
    appendNumber(out, i < bounds_.size() ? bounds_[i] : INFINITY);
    out += "\"} " + std::to_string(cumulative) + "\n";
  }
  out += std::string(name) + "_sum ";
  appendNumber(out, sum_);
  out += "\n" + std::string(name) + "_count " + std::to_string(count_) + "\n";
}

void Registry::AddCounter(std::string name, std::string help, const Counter& counter) {
  entries_.push_back({std::move(name), std::move(help), Kind::Counter, &counter, {}, nullptr});
}

void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  entries_.push_back(
      {std::move(name), std::move(help), Kind::Gauge, nullptr, std::move(read), nullptr});
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  entries_.push_back({std::move(name),
                      std::move(help),
                      Kind::Histogram,
                      nullptr,
                      {},
                      std::make_unique<Histogram>(std::move(bounds))});
  return *entries_.back().histogram;
}

std::string Registry::Text() const {
  std::string out;
  for (const auto& e : entries_) {
    out += "# HELP " + e.name + " " + e.help + "\n";
    out += "# TYPE " + e.name + " ";
    switch (e.kind) {
      case Kind::Counter:
        out += "counter\n" + e.name + " " + std::to_string(e.counter->Value()) + "\n";
        break;
      case Kind::Gauge:
        out += "gauge\n" + e.name + " ";
        appendNumber(out, e.gauge());
        out += "\n";
        break;
      case Kind::Histogram:
        out += "histogram\n";
        e.histogram->Write(out, e.name);
        break;
    }
  }
  return out;
}

}  // namespace metrics
