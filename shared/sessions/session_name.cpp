// Session-name rules, matched against what tmux 3.3a and 3.5a do to a new session's name.
#include "sessions/session_name.hpp"

#include <locale.h>
#include <wchar.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "text/escape.hpp"

namespace tmux {
namespace {

// Whether tmux keeps a non-ASCII character in a name: it escapes those the C library gives no
// width (C1 controls, unassigned code points, noncharacters). The widths come from the same
// library tmux uses, read under a UTF-8 locale on this thread only, so the process's own locale
// is untouched. Without a UTF-8 locale every non-ASCII character counts as unprintable.
bool printable(char32_t cp) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return false;
  locale_t old = ::uselocale(utf8);
  int width = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(old);
  return width >= 0;
}

errs::Error invalid(std::string_view name, std::string_view why) {
  std::string text = "invalid session name ";
  text += QuoteName(name);
  text += ": ";
  text += why;
  return errs::Error::New(std::move(text));
}

// tmux splits its command line into commands at every argument that ends in ';' (after turning
// a final "\;" into ';'), so such a name would end the command early and start another one.
constexpr std::string_view endsCommand = "tmux ends a command at an argument ending in ';'";

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  char buf[16];
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name[0]);
    text::Decoded d = text::DecodeUtf8(name);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (text::IsControl(c) || !d.cp) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c >= 0x80 && !printable(*d.cp)) {
      std::snprintf(buf, sizeof buf, *d.cp > 0xffff ? "\\U%08x" : "\\u%04x",
                    static_cast<unsigned>(*d.cp));
      out += buf;
    } else {
      out.append(name.substr(0, d.size));
    }
    name.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

errs::Error CheckNewSessionName(std::string_view name) {
  if (name.ends_with(';')) return invalid(name, endsCommand);
  for (std::string_view rest = name; !rest.empty();) {
    const auto c = static_cast<unsigned char>(rest[0]);
    text::Decoded d = text::DecodeUtf8(rest);
    if (text::IsControl(c)) return invalid(name, "control characters are not allowed");
    if (c == ':' || c == '.') return invalid(name, "tmux does not allow ':' or '.'");
    // '#' starts a format that tmux expands in a new session's name (even "#(command)", which
    // it runs); '$' before a letter, '_' or '{' and every '\' it escapes.
    if (c == '#' || c == '$' || c == '\\') {
      return invalid(name, "tmux rewrites '#', '$' and '\\'");
    }
    if (!d.cp || (c >= 0x80 && !printable(*d.cp))) {
      return invalid(name, "tmux rewrites invalid UTF-8 and non-printable characters");
    }
    rest.remove_prefix(d.size);
  }
  return {};
}

errs::Error CheckListedName(std::string_view name) {
  if (auto err = CheckTarget(name)) return err;
  for (std::string_view rest = name; !rest.empty();) {
    const auto c = static_cast<unsigned char>(rest[0]);
    text::Decoded d = text::DecodeUtf8(rest);
    if (text::IsControl(c)) return invalid(name, "control characters are not allowed");
    if (!d.cp || (c >= 0x80 && !printable(*d.cp))) {
      return invalid(name, "invalid UTF-8 or non-printable characters");
    }
    const char32_t cp = *d.cp;
    if (cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
        (cp >= 0x2066 && cp <= 0x2069)) {
      return invalid(name, "bidirectional controls are not allowed");
    }
    rest.remove_prefix(d.size);
  }
  return {};
}

errs::Error CheckTarget(std::string_view name) {
  if (name.empty()) return invalid(name, "empty");
  if (name.find('\0') != std::string_view::npos) return invalid(name, "NUL is not allowed");
  if (name.find_first_of(":.") != std::string_view::npos) {
    return invalid(name, "tmux does not allow ':' or '.'");
  }
  if (name.ends_with(';')) return invalid(name, endsCommand);
  return {};
}

}  // namespace tmux
