// Percentiles by nearest rank.
#include <gtest/gtest.h>

#include "stats.hpp"

namespace bench {
namespace {

// Samples of 1 to 100 make each value equal to its rank, so p90 must be rank ceil(0.9 * 100) = 90.
// They go in descending, so the test fails if the samples are not sorted.
TEST(Spread, NearestRankOverOneToAHundredInAnyOrder) {
  std::vector<double> samples;
  for (int i = 100; i >= 1; --i) samples.push_back(i);
  const Spread s = SpreadOf(samples);
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.p50, 50);
  EXPECT_EQ(s.p90, 90);
  EXPECT_EQ(s.p99, 99);
  EXPECT_EQ(s.max, 100);
}

TEST(Percentile, SmallSets) {
  struct Case {
    std::vector<double> samples;
    double p;
    double want;
  };
  // For four samples, p25 has rank ceil(1.0) = 1 and p99 has rank ceil(3.96) = 4.
  const Case cases[] = {
      {{}, 50, 0},           {{7}, 99, 7},          {{3, 1, 2}, 50, 2},
      {{1, 2, 3, 4}, 50, 2}, {{1, 2, 3, 4}, 99, 4}, {{1, 2, 3, 4}, 25, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Percentile(c.samples, c.p), c.want) << c.samples.size() << " samples, p" << c.p;
  }
  EXPECT_EQ(Median({4, 1, 3, 2}), 2);
  EXPECT_EQ(Median({5, 1, 3}), 3);
}

}  // namespace
}  // namespace bench
