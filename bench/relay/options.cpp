// Parsing the relay benchmark's command line.
#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

#include "part_list.hpp"

namespace relaybench {
namespace {

errs::Error invalid(std::string_view name, std::string_view text) {
  return errs::Error::New("invalid value \"" + std::string(text) + "\" for --" + std::string(name));
}

// The whole text must be a number of at least min: "10x", " 10", "+10" and an out-of-range value
// are refused. The test is !(v >= min) and not v < min because from_chars reads "nan" as a double,
// and a NaN fails every comparison.
template <class T>
errs::Result<T> number(std::string_view name, std::string_view text, T min) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= min)) {
    return invalid(name, text);
  }
  return v;
}

// The list given replaces the default one, in the order written. "1,10" gives 1 and then 10;
// "1,,10" fails on its empty item, while a comma at the very end is accepted.
errs::Error setViewers(std::string_view list, Options& o) {
  o.viewers.clear();
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    auto n = number<int>("viewers", rest.substr(0, comma), 1);
    if (!n) return n.error();
    o.viewers.push_back(*n);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // Reached with an empty list, for which the loop never runs.
  if (o.viewers.empty()) return invalid("viewers", list);
  return {};
}

errs::Error setParts(std::string_view list, Options& o) {
  static const relaybench::PartFlags<Options> parts = {
      {"idle", &Options::idle},
      {"viewers", &Options::fanout},
      {"bridge", &Options::bridge},
      {"echo", &Options::echo},
  };
  if (auto err = SetParts(list, parts, o)) return err;
  if (!o.idle && !o.fanout && !o.bridge && !o.echo)
    return errs::Error::New("--parts names no part");
  return {};
}

using Setter = std::function<errs::Error(std::string_view, Options&)>;

template <class T>
Setter numberField(T Options::*member, std::string_view name, T min) {
  // The name is kept as a view, so its text must outlive the setter; the table passes string
  // literals. The member is written only after the number was accepted, so a bad value leaves it
  // as it was.
  return [member, name, min](std::string_view v, Options& o) -> errs::Error {
    auto r = number<T>(name, v, min);
    if (!r) return r.error();
    o.*member = *r;
    return {};
  };
}

// Takes the text as it is, an empty one included.
Setter textField(std::string Options::*member) {
  return [member](std::string_view v, Options& o) {
    o.*member = v;
    return errs::Error();
  };
}

const std::map<std::string, Setter, std::less<>>& setters() {
  static const std::map<std::string, Setter, std::less<>> table = {
      {"bridges", numberField(&Options::bridges, "bridges", 1)},
      {"idle-seconds", numberField(&Options::idleSeconds, "idle-seconds", 0.0)},
      {"viewers", setViewers},
      {"stream-seconds", numberField(&Options::streamSeconds, "stream-seconds", 0.1)},
      {"stream-rate", numberField(&Options::streamRate, "stream-rate", 0.0)},
      {"tmux-mib", numberField(&Options::tmuxMiB, "tmux-mib", 0.01)},
      {"pages", numberField(&Options::pages, "pages", 1)},
      {"binary-pages", numberField(&Options::binaryPages, "binary-pages", 0)},
      {"keys", numberField(&Options::keys, "keys", 1)},
      {"parts", setParts},
      {"relay", textField(&Options::relay)},
      {"vellicor", textField(&Options::vellicor)},
      {"bench-stream", textField(&Options::benchStream)},
  };
  return table;
}

}  // namespace

// Applies the arguments from left to right over the defaults and stops at the first error. An
// option given twice keeps the later value. --help only sets a flag, so a bad argument after it is
// still an error.
errs::Result<Options> ParseOptions(const std::vector<std::string>& args, Options defaults) {
  Options o = std::move(defaults);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return errs::Error::New("unexpected argument \"" + args[i] + "\"");
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string_view value;
    const auto eq = arg.find('=');
    // Splits at the first '=' only, so a value such as a path may contain more of them.
    if (eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    auto it = setters().find(name);
    if (it == setters().end()) return errs::Error::New("unknown option --" + std::string(name));
    // Only a missing '=' takes the next argument: "--keys 50" uses both, while "--keys=" has an
    // empty value. The next argument is taken whatever it looks like, even if it starts with "--".
    if (eq == std::string_view::npos) {
      if (i + 1 >= args.size())
        return errs::Error::New("--" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (auto err = it->second(value, o)) return err;
  }
  return o;
}

std::string Usage(const std::string& program) {
  std::string text = "usage: ";
  text += program;
  text +=
      " [options]\n"
      "Measures vellicor-relay on loopback: idle bridges, streaming to pages, keystroke echo.\n"
      "  --bridges=N         idle fake bridges held at once (default 10000)\n"
      "  --idle-seconds=S    how long they stay idle (default 65: past the relay's ping)\n"
      "  --viewers=LIST      pages viewing one streamed session, one run each (default 1,10,100)\n"
      "  --stream-seconds=S  measured window of each streaming run (default 5)\n"
      "  --stream-rate=R     MiB/s the fake bridge streams; 0 as fast as the relay takes (0)\n"
      "  --tmux-mib=N        what the real bridge's session prints, MiB (default 64)\n"
      "  --pages=N           pages viewing the real bridge's session (default 1)\n"
      "  --binary-pages=0|1  1: the pages of --viewers and --pages ask for output in binary\n"
      "                      messages (default 0)\n"
      "  --keys=N            keystrokes timed for echo latency (default 200)\n"
      "  --parts=LIST        comma-separated: idle,viewers,bridge,echo (default all)\n"
      "  --relay=PATH        the relay program\n"
      "  --vellicor=PATH     the bridge program\n"
      "  --bench-stream=PATH the stream benchmark, for the bridge-only echo (empty: skip it)\n"
      "Exit status: 0 when every figure was measured (PASS or FAIL), 1 when a measurement\n"
      "failed, 2 for a bad command line.\n";
  return text;
}

}  // namespace relaybench
