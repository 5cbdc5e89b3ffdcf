// Order statistics of measured samples.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Spread {
  std::size_t count = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// The nearest-rank percentile p (0 < p <= 100) of the samples; 0 for no samples.
double Percentile(std::vector<double> samples, double p);

// p50, p90, p99 and the maximum.
Spread SpreadOf(const std::vector<double>& samples);

// The middle sample (the lower middle one for an even count); 0 for no samples.
double Median(std::vector<double> samples);

}  // namespace bench
