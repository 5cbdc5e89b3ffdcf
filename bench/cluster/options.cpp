// Parsing the cluster benchmark's command line.
#include "options.hpp"

#include <charconv>
#include <string_view>

#include "part_list.hpp"

namespace clusterbench {
namespace {

errs::Error invalid(std::string_view name, std::string_view text) {
  return errs::Error::New("invalid value \"" + std::string(text) + "\" for --" + std::string(name));
}

template <class T>
errs::Error number(std::string_view name, std::string_view text, T min, T max, T& into) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= min) || !(v <= max)) {
    return invalid(name, text);
  }
  into = v;
  return {};
}

errs::Error setParts(std::string_view list, Options& o) {
  static const relaybench::PartFlags<Options> parts = {
      {"echo", &Options::echo},
      {"stream", &Options::stream},
      {"idle", &Options::idle},
      {"recovery", &Options::recovery},
  };
  return relaybench::SetParts(list, parts, o);
}

errs::Error set(std::string_view name, std::string_view value, Options& o) {
  if (name == "keys") return number(name, value, 1, 100'000, o.keys);
  if (name == "stream-seconds") return number(name, value, 0.5, 600.0, o.streamSeconds);
  if (name == "idle-per-node") return number(name, value, 1, 100'000, o.idlePerNode);
  if (name == "idle-seconds") return number(name, value, 0.0, 3600.0, o.idleSeconds);
  if (name == "recovery-bridges") return number(name, value, 1, 100'000, o.recoveryBridges);
  if (name == "terminals") return number(name, value, 1, 10'000, o.terminals);
  if (name == "retry-seconds") return number(name, value, 0.0, 60.0, o.retrySeconds);
  if (name == "parts") return setParts(value, o);
  if (name == "relay") return o.relay = value, errs::Error();
  if (name == "vellicor") return o.vellicor = value, errs::Error();
  if (name == "redis-server") return o.redis = value, errs::Error();
  return errs::Error::New("unknown option --" + std::string(name));
}

}  // namespace

errs::Result<Options> ParseOptions(const std::vector<std::string>& args, Options o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return errs::Error::New("unexpected argument " + args[i]);
    arg.remove_prefix(2);
    std::string_view name = arg, value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return errs::Error::New("--" + std::string(name) + " needs a value");
    }
    if (auto err = set(name, value, o)) return err;
  }
  if (o.terminals > o.recoveryBridges) {
    return errs::Error::New("--terminals must not exceed --recovery-bridges");
  }
  return o;
}

std::string Usage(const std::string& program) {
  return "usage: " + program + " [--name=value]...\n" +
         R"(  --parts=LIST           echo,stream,idle,recovery or all (default all)
  --keys=N               keystrokes of each echo run (200)
  --stream-seconds=S     measured window of each stream run (5)
  --idle-per-node=N      idle fake bridges on each of the three nodes (10000)
  --idle-seconds=S       how long they stay idle (35)
  --recovery-bridges=N   fake bridges on the node that is killed, and on each other node (3000)
  --terminals=N          terminals a page has open on the killed node's machines (100)
  --retry-seconds=S      a fake bridge's pause before dialling again (5, the bridge's own)
  --relay=PATH --vellicor=PATH --redis-server=PATH   the programs it runs
The environment variable BENCH_CLUSTER_KEEP keeps the logs of a run that succeeded.
)";
}

}  // namespace clusterbench
