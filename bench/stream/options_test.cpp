// The benchmark's command line.
#include <gtest/gtest.h>

#include "options.hpp"

namespace bench {
namespace {

// Both paths are set, so a test can tell a default that was kept from one that was overwritten or
// lost.
Options defaults() {
  Options o;
  o.vellicor = "/build/vellicor";
  o.benchEncode = "/build/bench_encode";
  return o;
}

TEST(ParseOptions, TakesBothFormsAndKeepsTheRestAtTheirDefaults) {
  auto o = ParseOptions({"--mib=1.5", "--keys", "50", "--sessions=2", "--idle-seconds", "0.5",
                         "--rounds=1", "--vellicor=/x/v", "--pin=4,5,6"},
                        defaults());
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_DOUBLE_EQ(o->mib, 1.5);
  EXPECT_EQ(o->keys, 50);
  EXPECT_EQ(o->sessions, 2);
  EXPECT_DOUBLE_EQ(o->idleSeconds, 0.5);
  EXPECT_EQ(o->rounds, 1);
  EXPECT_EQ(o->pinBridge, 4);
  EXPECT_EQ(o->pinTmuxServer, 5);
  EXPECT_EQ(o->pinTmuxClients, 6);
  EXPECT_EQ(o->vellicor, "/x/v");
  EXPECT_EQ(o->benchEncode, "/build/bench_encode");
  EXPECT_TRUE(o->throughput && o->echo && o->memory && o->encode);
  EXPECT_FALSE(o->help);
}

// Each case starts from defaults() with all four parts on, so the false columns prove that the
// list switches off what it does not name.
TEST(ParseOptions, PartsSelectExactlyWhatTheyName) {
  struct Case {
    std::string parts;
    bool throughput, echo, memory, encode;
  };
  const Case cases[] = {
      {"echo", false, true, false, false},
      {"throughput,encode", true, false, false, true},
      {"memory,all", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    auto o = ParseOptions({"--parts=" + c.parts}, defaults());
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->throughput, c.throughput);
    EXPECT_EQ(o->echo, c.echo);
    EXPECT_EQ(o->memory, c.memory);
    EXPECT_EQ(o->encode, c.encode);
  }
}

TEST(ParseOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--colour=red"}, "unknown option --colour"},
      {{"--mib=0"}, "invalid value \"0\" for --mib"},
      {{"--pin=3,4"}, "invalid value \"3,4\" for --pin"},
      {{"--pin=3,4,3"}, "invalid value \"3,4,3\" for --pin"},
      {{"--pin=3,4,x"}, "invalid value \"3,4,x\" for --pin"},
      {{"--pin=3,4,5,6"}, "invalid value \"3,4,5,6\" for --pin"},
      {{"--mib=lots"}, "invalid value \"lots\" for --mib"},
      {{"--keys=10x"}, "invalid value \"10x\" for --keys"},
      {{"--rounds=0"}, "invalid value \"0\" for --rounds"},
      {{"--idle-seconds=-1"}, "invalid value \"-1\" for --idle-seconds"},
      {{"--keys"}, "--keys needs a value"},
      {{"--parts=echo,speed"}, "unknown part \"speed\" in --parts"},
      {{"--parts="}, "--parts names no part"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto o = ParseOptions(c.args, defaults());
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace bench
