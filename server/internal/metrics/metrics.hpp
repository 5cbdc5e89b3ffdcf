// The relay's metrics, written in Prometheus's text format (version 0.0.4): counters, gauges read
// when written, and histograms of durations. Used on the network executor only, so nothing here
// locks; a figure measured elsewhere is posted there first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_ += n; }
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

// Cumulative buckets by upper bound (in seconds for durations), with their sum and count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  // Bounds from 0.5 ms to 10 s, for calls to a store or a message bus.
  static std::vector<double> CallBounds();

  void Observe(double value);
  std::uint64_t Count() const { return count_; }
  void Write(std::string& out, std::string_view name) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bound, not cumulative; the last is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

class Registry {
 public:
  // Names follow Prometheus's rules ([a-zA-Z_:][a-zA-Z0-9_:]*); counters end in _total. What
  // is added is read when the text is written, and must outlive the registry's use; a histogram
  // made here lives as long as the registry.
  void AddCounter(std::string name, std::string help, const Counter& counter);
  void AddGauge(std::string name, std::string help, std::function<double()> read);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);

  std::string Text() const;

 private:
  enum class Kind { Counter, Gauge, Histogram };
  struct Entry {
    std::string name, help;
    Kind kind;
    const Counter* counter = nullptr;
    std::function<double()> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  std::vector<Entry> entries_;
};

}  // namespace metrics
