// The metrics' text as Prometheus reads it: help and type lines, counters and gauges read when
// written, and histograms with cumulative buckets up to +Inf, their sum and count.
#include <gtest/gtest.h>

#include "metrics/metrics.hpp"

namespace {

TEST(Metrics, CountersGaugesAndHistogramsInTheTextFormat) {
  metrics::Registry r;
  metrics::Counter signIns;
  double open = 3;
  r.AddCounter("x_signins_total", "Sign-ins made", signIns);
  r.AddGauge("x_open", "Open now", [&] { return open; });
  auto& h = r.AddHistogram("x_call_seconds", "Call time", {0.01, 0.1, 1});
  signIns.Add(2);
  open = 4;
  for (double v : {0.0078125, 0.01, 0.0625, 0.5, 7.0}) h.Observe(v);
  EXPECT_EQ(r.Text(),
            "# HELP x_signins_total Sign-ins made\n"
            "# TYPE x_signins_total counter\n"
            "x_signins_total 2\n"
            "# HELP x_open Open now\n"
            "# TYPE x_open gauge\n"
            "x_open 4\n"
            "# HELP x_call_seconds Call time\n"
            "# TYPE x_call_seconds histogram\n"
            "x_call_seconds_bucket{le=\"0.01\"} 2\n"
            "x_call_seconds_bucket{le=\"0.1\"} 3\n"
            "x_call_seconds_bucket{le=\"1\"} 4\n"
            "x_call_seconds_bucket{le=\"+Inf\"} 5\n"
            "x_call_seconds_sum 7.5803125\n"
            "x_call_seconds_count 5\n");
  EXPECT_EQ(metrics::Histogram::CallBounds().front(), 0.0005);
}

}  // namespace
