// Option parsing by table: one or two dashes, "=" or next-argument values, stop at the first
// non-option.
// Written here because no common C++ option library parses and reports errors in this way.
#include "flags/flags.hpp"

#include <algorithm>

#include "text/escape.hpp"

namespace flags {
namespace {

const Option* find(std::span<const Option> options, std::string_view name) {
  auto it =
      std::find_if(options.begin(), options.end(), [&](const Option& s) { return s.name == name; });
  return it == options.end() ? nullptr : &*it;
}

// Accepts the usual spellings of a truth value; anything else is no value.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == no) return false;
  }
  return std::nullopt;
}

// A double-quoted, escaped form of `v`, so that odd bytes in a message stay visible.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (text::IsControl(c)) {
      text::AppendControlEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string switchText(bool on) {
  return on ? "true" : "false";
}

// The value an option holds before the command line sets it.
std::string initialValue(const Option& option) {
  if (option.kind == Kind::Switch)
    return switchText(parseBool(option.defaultValue).value_or(false));
  return std::string(option.defaultValue);
}

Parsed failed(Parsed out, std::string_view message, std::string_view program,
              std::span<const Option> options) {
  out.exitStatus = 2;
  out.errText = std::string(message) + "\n" + Defaults(program, options);
  return out;
}

}  // namespace

const std::string& Parsed::String(std::string_view name) const {
  static const std::string empty;
  auto it = values.find(name);
  return it == values.end() ? empty : it->second;
}

std::vector<std::string> Parsed::List(std::string_view name) const {
  auto it = lists.find(name);
  return it == lists.end() ? std::vector<std::string>() : it->second;
}

bool Parsed::Switch(std::string_view name) const {
  return String(name) == "true";
}

Parsed Parse(std::string_view program, std::span<const Option> options,
             std::span<const std::string> args) {
  Parsed out;
  for (const Option& option : options) out.values[std::string(option.name)] = initialValue(option);

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and words without a leading dash are the first positional argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is not an argument itself
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed(std::move(out), "bad flag syntax: " + arg, program, options);
    }
    ++i;

    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* option = find(options, name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        out.exitStatus = 0;
        out.errText = Defaults(program, options);
        return out;
      }
      return failed(std::move(out), "flag provided but not defined: -" + std::string(name), program,
                    options);
    }

    if (option->kind == Kind::Switch) {
      std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return failed(std::move(out),
                      "invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                          ": parse error",
                      program, options);
      }
      out.values[std::string(name)] = switchText(*on);
      continue;
    }

    // A string option without "=" takes the next argument, whatever it looks like.
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      return failed(std::move(out), "flag needs an argument: -" + std::string(name), program,
                    options);
    }
    out.values[std::string(name)] = std::string(*value);
    if (option->kind == Kind::List) out.lists[std::string(name)].emplace_back(*value);
  }

  out.argsStart = i;
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Defaults(std::string_view program, std::span<const Option> options) {
  std::vector<const Option*> sorted;
  for (const Option& option : options) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option* option : sorted) {
    std::string line = "  -" + std::string(option->name);
    if (option->kind != Kind::Switch) line += " string";
    // A one-letter switch keeps its help on the same line; everything else goes below it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : option->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (option->kind != Kind::Switch && !option->defaultValue.empty()) {
      line += " (default " + quote(option->defaultValue) + ")";
    } else if (option->kind == Kind::Switch && parseBool(option->defaultValue).value_or(false)) {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace flags
