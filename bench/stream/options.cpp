// Parsing the stream benchmark's command line.
#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

namespace bench {
namespace {

// from_chars has to consume the whole text, so "10x" stops at the x and is refused, as are an
// empty text and one with a leading space. name is used for the message alone.
errs::Result<double> number(std::string_view name, std::string_view text, double min) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v >= min) rather than v < min because from_chars also reads "nan", which compares
  // false with every number: v < min would let it through.
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= min)) {
    return errs::Error::New("invalid value \"" + std::string(text) + "\" for --" +
                            std::string(name));
  }
  return v;
}

// The whole-number twin of number(): "1.5" stops at the dot and is refused, and a value too large
// for int comes back as an error in ec instead of wrapping.
errs::Result<int> count(std::string_view name, std::string_view text, int min) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min) {
    return errs::Error::New("invalid value \"" + std::string(text) + "\" for --" +
                            std::string(name));
  }
  return v;
}

errs::Error setParts(std::string_view list, Options& o) {
  o.throughput = o.paced = o.echo = o.memory = o.encode = false;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view part = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (part == "throughput") {
      o.throughput = true;
    } else if (part == "paced") {
      o.paced = true;
    } else if (part == "echo") {
      o.echo = true;
    } else if (part == "memory") {
      o.memory = true;
    } else if (part == "encode") {
      o.encode = true;
    } else if (part == "all") {
      o.throughput = o.paced = o.echo = o.memory = o.encode = true;
    } else {
      return errs::Error::New("unknown part \"" + std::string(part) + "\" in --parts");
    }
  }
  if (!o.throughput && !o.paced && !o.echo && !o.memory && !o.encode) {
    return errs::Error::New("--parts names no part");
  }
  return {};
}

// "B,S,C": three CPU numbers, each different from the others.
errs::Error setPins(std::string_view v, Options& o) {
  const auto bad = errs::Error::New("invalid value \"" + std::string(v) + "\" for --pin");
  int cpus[3];
  std::string_view rest = v;
  for (int i = 0; i < 3; ++i) {
    const auto comma = rest.find(',');
    if ((i < 2) == (comma == std::string_view::npos)) return bad;
    const std::string_view text = rest.substr(0, comma);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cpus[i]);
    if (ec != std::errc() || end != text.data() + text.size() || cpus[i] < 0 || cpus[i] >= 1024) {
      return bad;
    }
    rest = i < 2 ? rest.substr(comma + 1) : std::string_view();
  }
  if (cpus[0] == cpus[1] || cpus[0] == cpus[2] || cpus[1] == cpus[2]) return bad;
  o.pinBridge = cpus[0];
  o.pinTmuxServer = cpus[1];
  o.pinTmuxClients = cpus[2];
  return {};
}

using Setter = std::function<errs::Error(std::string_view, Options&)>;

// Builds a setter from a member pointer and a parser, so T follows from the option's own type. The
// member is written only after the parse succeeded; a refused value leaves it as it was.
template <class T, class Parse>
Setter field(T Options::*member, Parse parse) {
  return [member, parse](std::string_view v, Options& o) -> errs::Error {
    auto r = parse(v);
    if (!r) return r.error();
    o.*member = *r;
    return {};
  };
}

const std::map<std::string, Setter, std::less<>>& setters() {
  static const std::map<std::string, Setter, std::less<>> table = {
      {"mib", field(&Options::mib, [](auto v) { return number("mib", v, 0.001); })},
      {"keys", field(&Options::keys, [](auto v) { return count("keys", v, 1); })},
      {"sessions", field(&Options::sessions, [](auto v) { return count("sessions", v, 1); })},
      {"idle-seconds",
       field(&Options::idleSeconds, [](auto v) { return number("idle-seconds", v, 0); })},
      {"rounds", field(&Options::rounds, [](auto v) { return count("rounds", v, 1); })},
      {"paced-lines",
       field(&Options::pacedLines, [](auto v) { return count("paced-lines", v, 1); })},
      {"encode-min-time",
       field(&Options::encodeMinTime, [](auto v) { return number("encode-min-time", v, 0); })},
      {"parts", setParts},
      {"pin", setPins},
      {"vellicor",
       [](std::string_view v, Options& o) {
         o.vellicor = v;
         return errs::Error();
       }},
      {"bench-encode",
       [](std::string_view v, Options& o) {
         o.benchEncode = v;
         return errs::Error();
       }},
  };
  return table;
}

}  // namespace

// Works through the arguments from left to right on its own copy of the defaults, so a repeated
// option takes its last value, and the first error ends the parse.
errs::Result<Options> ParseOptions(const std::vector<std::string>& args, Options defaults) {
  Options o = std::move(defaults);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Parsing goes on after --help, so a bad argument behind it is still reported as an error.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return errs::Error::New("unexpected argument \"" + args[i] + "\"");
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first '=', so a value may hold more of them: "--vellicor=/a=b" gives "/a=b".
    // hasValue tells "--parts=" (an empty value) from "--parts" (the value is the next argument).
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    auto it = setters().find(name);
    // Checked before a value is looked for, so an unknown option in last place is reported as
    // unknown and not as lacking a value.
    if (it == setters().end()) return errs::Error::New("unknown option --" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= args.size())
        return errs::Error::New("--" + std::string(name) + " needs a value");
      // Takes the next argument as it stands, even one starting with "--", and advances i so that
      // the loop does not read it again as an option. "--idle-seconds -1" therefore reaches
      // number(), which refuses it for being below 0.
      value = args[++i];
    }
    if (auto err = it->second(value, o)) return err;
  }
  return o;
}

std::string Usage(const std::string& program) {
  return "usage: " + program +
         " [options]\n"
         "Measures the bridge beside a local tmux client (the floor) on a private tmux server.\n"
         "  --mib=N             pane output per throughput run, MiB (default 32)\n"
         "  --rounds=N          throughput and paced runs per subject, median reported\n"
         "                      (default 3)\n"
         "  --paced-lines=N     lines of each paced run, about 5 ms apart (default 1000)\n"
         "  --keys=N            keystrokes timed for echo latency (default 1000)\n"
         "  --sessions=N        sessions attached at once for memory and idle (default 100)\n"
         "  --idle-seconds=S    idle CPU measurement length (default 60)\n"
         "  --parts=LIST        comma-separated: throughput,paced,echo,memory,encode\n"
         "                      (default all)\n"
         "  --encode-min-time=S seconds per encode benchmark (default: its own)\n"
         "  --pin=B,S,C         pin the bridge to CPU B, the tmux server to CPU S and the tmux\n"
         "                      clients to CPU C, for throughput, paced and echo (default: not\n"
         "                      pinned)\n"
         "  --vellicor=PATH     the bridge program\n"
         "  --bench-encode=PATH the encode benchmark program\n"
         "Exit status: 0 when every figure was measured (PASS or FAIL), 1 when a measurement\n"
         "failed, 2 for a bad command line.\n";
}

}  // namespace bench
