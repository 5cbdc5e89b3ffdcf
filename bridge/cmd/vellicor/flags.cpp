// Option parsing by table: one or two dashes, "=" or next-argument values, stop at the first
// non-option.
// Written here because no common C++ option library parses and reports errors in this way.
#include "flags.hpp"

#include <algorithm>
#include <cstdio>

namespace flags {
namespace {

const Spec* find(std::span<const Spec> specs, std::string_view name) {
  auto it = std::find_if(specs.begin(), specs.end(), [&](const Spec& s) { return s.name == name; });
  return it == specs.end() ? nullptr : &*it;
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
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string switchText(bool on) {
  return on ? "true" : "false";
}

// The value an option holds before the command line sets it.
std::string initialValue(const Spec& spec) {
  if (spec.kind == Kind::Switch) return switchText(parseBool(spec.defaultValue).value_or(false));
  return std::string(spec.defaultValue);
}

Parsed failed(Parsed out, std::string_view message, std::string_view program,
              std::span<const Spec> specs) {
  out.exitStatus = 2;
  out.errText = std::string(message) + "\n" + Defaults(program, specs);
  return out;
}

}  // namespace

const std::string& Parsed::String(std::string_view name) const {
  static const std::string empty;
  auto it = values.find(name);
  return it == values.end() ? empty : it->second;
}

bool Parsed::Switch(std::string_view name) const {
  return String(name) == "true";
}

Parsed Parse(std::string_view program, std::span<const Spec> specs,
             std::span<const std::string> args) {
  Parsed out;
  for (const Spec& spec : specs) out.values[std::string(spec.name)] = initialValue(spec);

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
      return failed(std::move(out), "bad flag syntax: " + arg, program, specs);
    }
    ++i;

    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Spec* spec = find(specs, name);
    if (spec == nullptr) {
      if (name == "help" || name == "h") {
        out.exitStatus = 0;
        out.errText = Defaults(program, specs);
        return out;
      }
      return failed(std::move(out), "flag provided but not defined: -" + std::string(name), program,
                    specs);
    }

    if (spec->kind == Kind::Switch) {
      std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return failed(std::move(out),
                      "invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                          ": parse error",
                      program, specs);
      }
      out.values[std::string(name)] = switchText(*on);
      continue;
    }

    // A string option without "=" takes the next argument, whatever it looks like.
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      return failed(std::move(out), "flag needs an argument: -" + std::string(name), program,
                    specs);
    }
    out.values[std::string(name)] = std::string(*value);
  }

  out.argsStart = i;
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Defaults(std::string_view program, std::span<const Spec> specs) {
  std::vector<const Spec*> sorted;
  for (const Spec& spec : specs) sorted.push_back(&spec);
  std::sort(sorted.begin(), sorted.end(),
            [](const Spec* a, const Spec* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Spec* spec : sorted) {
    std::string line = "  -" + std::string(spec->name);
    if (spec->kind == Kind::String) line += " string";
    // A one-letter switch keeps its help on the same line; everything else goes below it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : spec->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (spec->kind == Kind::String && !spec->defaultValue.empty()) {
      line += " (default " + quote(spec->defaultValue) + ")";
    } else if (spec->kind == Kind::Switch && parseBool(spec->defaultValue).value_or(false)) {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace flags
