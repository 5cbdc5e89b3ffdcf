// Parsing of the soak run's command line.
#include "options.hpp"

#include <charconv>
#include <optional>

namespace soak {
namespace {

// The whole text has to be the number. from_chars skips no leading space and takes no plus sign,
// and the end check refuses a tail, so "12" gives 12 while "12s", " 12", "" and a value too big
// for long all give nullopt.
std::optional<long> parseCount(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Both bounds are allowed values. The empty Error returned at the end tests false, which lets
// callers write "if (auto err = ...)" and go on when the value fits.
errs::Error checkRange(std::string_view name, long v, long lo, long hi) {
  if (v < lo || v > hi) {
    return errs::Error::New("--" + std::string(name) + " must be between " + std::to_string(lo) +
                            " and " + std::to_string(hi));
  }
  return {};
}

// Applies one option with its value to `o`.
errs::Error apply(Options& o, std::string_view name, std::string_view value) {
  if (name == "binary") {
    o.binary = value;
    return {};
  }
  if (name == "command") {
    if (value.empty()) return errs::Error::New("--command must not be empty");
    o.command = value;
    return {};
  }
  // Unknown names are refused before the value is parsed, so "--foo bar" is reported as an unknown
  // option and not as a bad number. This check also leaves "warmup" as the one name that can reach
  // the last else below; a new numeric option needs an entry here and a branch of its own there.
  if (name != "sessions" && name != "minutes" && name != "seconds" && name != "interval" &&
      name != "warmup") {
    return errs::Error::New("unknown option --" + std::string(name));
  }
  auto n = parseCount(value);
  if (!n)
    return errs::Error::New("--" + std::string(name) + " needs a whole number, not \"" +
                            std::string(value) + "\"");
  if (name == "sessions") {
    // Two-digit names keep the markers and the table tidy; tmux copes with far more.
    if (auto err = checkRange(name, *n, 1, 99)) return err;
    // The range check has already passed, so narrowing from long to int cannot change the value.
    o.sessions = static_cast<int>(*n);
  } else if (name == "minutes") {
    if (auto err = checkRange(name, *n, 1, 24 * 60)) return err;
    // Converts to seconds on assignment, so 5 is stored as 300 s. Minutes and seconds write the
    // same field, and the later one on the command line wins.
    o.duration = std::chrono::minutes(*n);
  } else if (name == "seconds") {
    if (auto err = checkRange(name, *n, 1, 24 * 3600)) return err;
    o.duration = std::chrono::seconds(*n);
  } else if (name == "interval") {
    if (auto err = checkRange(name, *n, 1, 3600)) return err;
    o.interval = std::chrono::seconds(*n);
  } else {
    // Zero is accepted here, unlike for the other numbers: the baseline may then be the very first
    // sample.
    if (auto err = checkRange(name, *n, 0, 24 * 3600)) return err;
    o.warmup = std::chrono::seconds(*n);
  }
  return {};
}

}  // namespace

std::string Usage(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [options]\n"
         "  --sessions N    sessions attached and printing at once (default 50, at most 99)\n"
         "  --minutes M     length of the run after warm-up starts (default 5)\n"
         "  --seconds S     the same in seconds\n"
         "  --interval S    seconds between samples (default 10)\n"
         "  --warmup S      seconds before the memory baseline is taken (default 60)\n"
         "  --binary PATH   the vellicor program (default: the one built beside this program)\n"
         "  --command TEXT  shell command typed into every session; Ctrl-C must stop it\n"
         "                  (default: a loop printing numbered lines)\n";
}

errs::Result<Options> ParseOptions(std::span<const std::string> args, Options defaults) {
  Options o = std::move(defaults);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      // Parsing goes on after the help flag, so a bad argument further along still gives an error
      // instead of the usage.
      continue;
    }
    if (!arg.starts_with("--")) return errs::Error::New("unexpected argument \"" + args[i] + "\"");
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string_view value;
    // Splits at the first "=" only, so "--command=i=0; echo $i" keeps "i=0; echo $i" whole as the
    // value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The increment consumes the value, so that the loop does not read it again as an option.
      value = args[++i];
    } else {
      return errs::Error::New("--" + std::string(name) + " needs a value");
    }
    if (auto err = apply(o, name, value)) return err;
  }
  // The fields are compared only after the loop, so the order of the options does not matter.
  // Defaults count too: with a default warm-up of 60 s, "--seconds 30" alone is refused and needs
  // a shorter --warmup beside it.
  if (o.warmup >= o.duration) {
    return errs::Error::New("--warmup must be shorter than the run");
  }
  if (o.interval > o.duration) {
    return errs::Error::New("--interval must not be longer than the run");
  }
  return o;
}

}  // namespace soak
