// Session names and what the bridge says of them, shared by the pure test of the rule and the
// test that holds the rule against a real tmux.
#pragma once

#include <string>
#include <vector>

namespace tmux::testdata {

inline const std::string SplitsTarget = "tmux does not allow ':' or '.'";
inline const std::string Rewritten = "tmux rewrites '#', '$' and '\\'";
inline const std::string Control = "control characters are not allowed";
inline const std::string NotPrintable = "tmux rewrites invalid UTF-8 and non-printable characters";
inline const std::string EndsCommand = "tmux ends a command at an argument ending in ';'";

struct NameCase {
  std::string name;
  std::string why;  // empty: accepted, and tmux keeps the name as it is
};

inline const std::vector<NameCase> NewSessionNames = {
    {"", ""},
    {"a", ""},
    {"work 1", ""},
    {" a-b_c ", ""},
    {"*?[]=!~^{}%@,;\"'`()<>|&+", ""},
    {"caf\xc3\xa9", ""},
    {"\xe6\x97\xa5\xe6\x9c\xac", ""},  // CJK, two columns each
    {"\xf0\x9f\x98\x80", ""},          // emoji, four bytes
    {"a\xcc\x81", ""},                 // combining accent, zero width
    {"a\u200bb", ""},                  // zero-width space
    {"\xee\x80\x80", ""},              // private use
    {"a;b", ""},
    {"-a", ""},  // a name is never an argument of its own: "tmb-" comes first
    {"-", ""},
    {"a:b", SplitsTarget},
    {"a.b", SplitsTarget},
    {".", SplitsTarget},
    {"#{pid}", Rewritten},
    {"#(true)", Rewritten},
    {"##", Rewritten},
    {"a#S", Rewritten},
    {"a$b", Rewritten},
    {"${x}", Rewritten},
    {"a\\b", Rewritten},
    {"a;", EndsCommand},
    {";", EndsCommand},
    {"a\\;", EndsCommand},
    {"a;;", EndsCommand},
    {"a\nb", Control},
    {"\t", Control},
    {"\r", Control},
    {"\x1b[1m", Control},
    {"a\x7f", Control},
    {"\xff", NotPrintable},
    {"a\xc3", NotPrintable},             // cut short
    {"\xc0\xaf", NotPrintable},          // overlong '/'
    {"\xed\xa0\x80", NotPrintable},      // surrogate
    {"\xf4\x90\x80\x80", NotPrintable},  // past U+10FFFF
    {"a\xc2\x85", NotPrintable},         // C1 control U+0085
    {"\xcd\xb8", NotPrintable},          // unassigned U+0378
    {"\xef\xbf\xbf", NotPrintable},      // noncharacter U+FFFF
};

// Refused although tmux keeps them: it escapes '$' only before a letter, '_' or '{', and
// expands '#' in many but not all positions. Refusing every '#' and '$' is a rule that surely
// keeps names intact without copying tmux's parser.
inline const std::vector<NameCase> RefusedButKept = {
    {"$", Rewritten},
    {"a$1", Rewritten},
    {"a#", Rewritten},
    {"a#1", Rewritten},
};

// Refused names that tmux 3.3a (Debian 12) rewrites and tmux 3.5a (Debian 13) keeps: it escapes
// '$' in fewer places and passes these characters through. The rule is the same for both.
inline const std::vector<std::string> KeptByLaterTmux = {
    "a$b", "${x}", "\xf4\x90\x80\x80", "a\xc2\x85", "\xcd\xb8", "\xef\xbf\xbf",
};

}  // namespace tmux::testdata
