// Command-line options: a small parser that only computes, leaving every print and exit to the
// caller.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class Kind {
  String,  // takes a value: -name=value or -name value
  Switch,  // on when named alone; -name=true/false sets it explicitly
  List,    // a string that may be given again: every value is kept, in order
};

// One option the program understands.
struct Option {
  std::string_view name;  // without dashes, e.g. "server"
  Kind kind;
  std::string_view defaultValue;  // for a switch: "" or "false" means off
  std::string_view help;
};

// What the command line asked for.
struct Parsed {
  // When set, the caller writes `errText` to standard error and ends with this status: 0 after a
  // request for help, 2 after a mistake in the options.
  std::optional<int> exitStatus;
  std::string errText;

  // The value of every defined option, defaults included; switches hold "true" or "false".
  std::map<std::string, std::string, std::less<>> values;

  // The arguments left after the options, and where the first of them sat in the input.
  std::vector<std::string> args;
  std::size_t argsStart = 0;

  // Every value of a List option, in the order given (the last of them is also its String).
  std::map<std::string, std::vector<std::string>, std::less<>> lists;

  const std::string& String(std::string_view name) const;
  std::vector<std::string> List(std::string_view name) const;
  bool Switch(std::string_view name) const;
};

// Parses `args` (the arguments after the program name) against `options`. Options come first;
// parsing stops at the first argument that is not an option, and "--" ends them explicitly.
Parsed Parse(std::string_view program, std::span<const Option> options,
             std::span<const std::string> args);

// "Usage of <program>:" and one entry per option in name order, as printed on errors and -h.
std::string Defaults(std::string_view program, std::span<const Option> options);

}  // namespace flags
