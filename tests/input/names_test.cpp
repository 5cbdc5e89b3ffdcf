// Session names holding every byte value, and every character up to U+00FF, in every request
// that names a session: a name tmux keeps works end to end on exactly its own session; a name it
// would change is refused with its log line; and no other session, of the bridge or not, is
// ever touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "input_fixture.hpp"
#include "logging/peer_text.hpp"
#include "support/tmux/scoped_env.hpp"
#include "support/tmux/temp_dir.hpp"
#include "support/tmux/wait.hpp"

namespace input {
namespace {

// Log lines in a fixed order: each name is a session of its own, whose requests are carried out
// on its own order, so the lines of different names come in any order.
std::vector<std::string> sortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

using support::WaitUntil;

// How a name fares.
enum class Fate {
  Kept,           // tmux keeps it: every request works on tmb- plus the name
  Refused,        // tmux would change it: not created; elsewhere simply no such session
  RefusedTarget,  // holds ':' or '.', which would split a target: refused everywhere
};

struct Name {
  std::string bytes;  // the name
  std::string json;   // the name as a JSON string, quotes included
  bool binary;        // not UTF-8: sent in binary messages, which need not be
  Fate fate;
  std::string quoted;  // the name as error texts show it, quotes included
  std::string why;     // why it is refused
};

std::string hex(unsigned v, const char* format) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string utf8(unsigned cp) {
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  return {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
}

// "a", then the byte b, then "z", written in JSON as plainly as JSON allows: control characters
// escaped, bytes past 0x7f raw.
Name byteName(unsigned b) {
  Name n;
  const std::string mid(1, static_cast<char>(b));
  n.bytes = "a" + mid + "z";
  std::string json = mid;
  std::string shown = mid;
  if (b == '"' || b == '\\') json = "\\" + mid;
  if (b < 0x20 || b == 0x7f) json = hex(b, "\\u%04x");
  if (b == '\\') shown = "\\\\";
  if (b == '\n') shown = "\\n";
  if (b == '\r') shown = "\\r";
  if (b == '\t') shown = "\\t";
  if ((b < 0x20 && b != '\n' && b != '\r' && b != '\t') || b >= 0x7f) shown = hex(b, "\\x%02x");
  n.json = "\"a" + json + "z\"";
  n.quoted = "\"a" + shown + "z\"";
  n.binary = b >= 0x80;
  n.fate = Fate::Kept;
  if (b < 0x20 || b == 0x7f) {
    n.fate = Fate::Refused;
    n.why = "control characters are not allowed";
  } else if (b == ':' || b == '.') {
    n.fate = Fate::RefusedTarget;
    n.why = "tmux does not allow ':' or '.'";
  } else if (b == '#' || b == '$' || b == '\\') {
    n.fate = Fate::Refused;
    n.why = "tmux rewrites '#', '$' and '\\'";
  } else if (b >= 0x80) {
    n.fate = Fate::Refused;
    n.why = "tmux rewrites invalid UTF-8 and non-printable characters";
  }
  return n;
}

// "a", then the character cp (U+0080 to U+00FF) in UTF-8, then "z", the character written in
// JSON as a \u escape. The C1 controls are not printable; the rest are kept.
Name charName(unsigned cp) {
  Name n;
  n.bytes = "a" + utf8(cp) + "z";
  n.json = "\"a" + hex(cp, "\\u%04x") + "z\"";
  n.binary = false;
  n.fate = cp < 0xa0 ? Fate::Refused : Fate::Kept;
  n.quoted = "\"a" + (cp < 0xa0 ? hex(cp, "\\u%04x") : utf8(cp)) + "z\"";
  if (cp < 0xa0) n.why = "tmux rewrites invalid UTF-8 and non-printable characters";
  return n;
}

std::string label(const Name& n) {
  std::string out;
  for (unsigned char c : n.bytes) out += hex(c, "%02x");
  return out;
}

std::vector<std::string> listNames(const std::string& sent) {
  // sent is "session_list PAYLOAD"
  const std::string prefix = "session_list ";
  if (!sent.starts_with(prefix)) return {"<not a list: " + sent + ">"};
  protocol::Message msg{std::string(protocol::TypeSessionList), sent.substr(prefix.size())};
  protocol::SessionListPayload list;
  std::vector<std::string> names;
  if (msg.ParsePayload(list)) return {"<bad list: " + sent + ">"};
  for (const auto& s : list.Sessions.value_or(std::vector<protocol::SessionInfo>{})) {
    names.push_back(s.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class NameTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    if (HasFatalFailure()) return;
    // Bystanders, each recording what it is typed: one that is not the bridge's, and two of the
    // bridge's whose names a name losing a byte, or cut short, would reach.
    for (const std::string s : {"victim", "tmb-a", "tmb-az"}) NewRecorder(s, file(s));
    Connect();
  }

  std::string file(const std::string& session) const { return dir_.Path() + "/" + session; }

  void SendAbout(const Name& n, std::string_view type, const std::string& fields) {
    std::string text = "{\"type\":\"";
    text += type;
    text += "\",\"payload\":{" + fields + "}}";
    if (n.binary) {
      SendBinary(text);
    } else {
      Send(text);
    }
  }

  // The bystanders stay as they were: there, untyped, without clients.
  void ExpectBystandersUntouched() {
    for (const std::string s : {"victim", "tmb-a", "tmb-az"}) {
      EXPECT_TRUE(tmux_.HasSession(s)) << s;
      EXPECT_EQ(ReadFile(file(s)), "") << s;
      EXPECT_EQ(ClientsOf(s).size(), 0u) << s;
    }
  }

  std::set<std::string> SessionSet() const {
    auto names = tmux_.SessionNames();
    return {names.begin(), names.end()};
  }

  // Every request, in turn for a batch of names: create (running a recorder), attach, input,
  // resize, close.
  void RunBatch(const std::vector<Name>& batch) {
    std::set<std::string> sessions = SessionSet();
    std::vector<std::string> logged;
    size_t kept = 0;

    for (size_t i = 0; i < batch.size(); ++i) {
      const Name& n = batch[i];
      const std::string path = file("in-" + label(n));
      SendAbout(n, "session_create",
                "\"name\":" + n.json + ",\"command\":\"" + RecorderCommand(path) + "\"");
      if (n.fate == Fate::Kept) {
        sessions.insert("tmb-" + n.bytes);
        ++kept;
      } else {
        logged.push_back("Failed to create session " + logging::PeerText(n.bytes) +
                         ": invalid session name " + n.quoted + ": " + n.why);
      }
    }
    Effects created = Settle();
    EXPECT_EQ(sortedLines(created.logged), sortedLines(logged));
    EXPECT_EQ(created.sent.size(), kept);
    std::vector<std::string> listed;
    for (const auto& s : sessions) {
      if (s.starts_with("tmb-")) listed.push_back(s.substr(4));
    }
    std::sort(listed.begin(), listed.end());
    if (!created.sent.empty()) {
      EXPECT_EQ(listNames(created.sent.back()), listed);
    }
    EXPECT_EQ(SessionSet(), sessions);

    logged.clear();
    size_t absent = 0;
    for (const Name& n : batch) {
      absent += n.fate == Fate::Refused;
      SendAbout(n, "attach", "\"session\":" + n.json + ",\"cols\":80,\"rows\":24");
      if (n.fate == Fate::RefusedTarget) {
        logged.push_back("Failed to attach PTY to " + logging::PeerText(n.bytes) +
                         ": failed to start PTY: invalid session name \"tmb-" + n.quoted.substr(1) +
                         ": " + n.why);
      }
    }
    Effects attached = Settle();
    EXPECT_EQ(sortedLines(attached.logged), sortedLines(logged));
    EXPECT_EQ(attached.console, "");
    // A session that is not there gets no client: the relay is sent the list without it instead
    // (a list still waiting to be sent gives way to the next, so there may be fewer lists).
    EXPECT_LE(attached.sent.size(), absent);
    EXPECT_EQ(attached.sent.empty(), absent == 0);
    for (const auto& s : attached.sent) EXPECT_EQ(listNames(s), listed);
    for (const Name& n : batch) {
      SCOPED_TRACE(label(n));
      if (n.fate == Fate::Kept) {
        EXPECT_TRUE(WaitClient("tmb-" + n.bytes));
      } else if (n.fate == Fate::Refused) {
        EXPECT_EQ(ClientsOf("tmb-" + n.bytes).size(), 0u);
        EXPECT_EQ(ReaderEnds(n.bytes), 0);
      }
    }

    for (const Name& n : batch) {
      SendAbout(n, "input", "\"session\":" + n.json + ",\"data\":\"" + encodedMark(n) + "\"");
      SendAbout(n, "resize", "\"session\":" + n.json + ",\"cols\":100,\"rows\":40");
    }
    EXPECT_EQ(Settle(), Effects{});
    for (const Name& n : batch) {
      if (n.fate != Fate::Kept) continue;
      SCOPED_TRACE(label(n));
      const std::string path = file("in-" + label(n));
      EXPECT_TRUE(WaitUntil([&] { return ReadFile(path) == label(n) + "."; })) << ReadFile(path);
      EXPECT_TRUE(WaitUntil([&] {
        auto c = ClientsOf("tmb-" + n.bytes);
        return c.size() == 1 && c[0].size == "100x40" && KernelSize(c[0].tty) == "100x40";
      }));
    }

    logged.clear();
    for (const Name& n : batch) {
      SendAbout(n, "session_close", "\"name\":" + n.json);
      sessions.erase("tmb-" + n.bytes);
      if (n.fate == Fate::Refused) {
        logged.push_back("Failed to close session " + logging::PeerText(n.bytes) +
                         ": exit status 1");
      } else if (n.fate == Fate::RefusedTarget) {
        logged.push_back("Failed to close session " + logging::PeerText(n.bytes) +
                         ": invalid session name \"tmb-" + n.quoted.substr(1) + ": " + n.why);
      }
    }
    Effects closed = Settle();
    EXPECT_EQ(sortedLines(closed.logged), sortedLines(logged));
    EXPECT_EQ(closed.sent.size(), batch.size());
    EXPECT_EQ(SessionSet(), sessions);
    EXPECT_TRUE(WaitUntil([&] { return Clients().empty(); }));
    ExpectBystandersUntouched();
  }

  // What each name types: its label and a full stop, in base64.
  static std::string encodedMark(const Name& n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = label(n) + ".";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      out += alphabet[(v >> 18) & 63];
      out += alphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
  }

  // tmux writes other than ASCII characters as they are only to a client in a UTF-8 locale.
  support::ScopedEnv utf8_{"LC_ALL", "C.UTF-8"};
  support::TempDir dir_;
};

// A range of names: byte values, or characters written as \u escapes.
struct NameRange {
  std::string label;
  bool bytes;
  unsigned first, last;
};

class EveryNameTest : public NameTest, public ::testing::WithParamInterface<NameRange> {};

TEST_P(EveryNameTest, EveryRequestReachesOnlyTheSessionNamed) {
  const auto& r = GetParam();
  std::vector<Name> names;
  for (unsigned v = r.first; v <= r.last; ++v) names.push_back(r.bytes ? byteName(v) : charName(v));
  constexpr size_t batchSize = 16;
  for (size_t at = 0; at < names.size(); at += batchSize) {
    std::vector<Name> batch(names.begin() + at,
                            names.begin() + std::min(names.size(), at + batchSize));
    SCOPED_TRACE("batch from " + label(batch.front()));
    RunBatch(batch);
    if (HasFailure()) break;
  }
  EXPECT_EQ(relay_.Connections(), 1u);
}

// Byte 0 has a test of its own below.
INSTANTIATE_TEST_SUITE_P(Names, EveryNameTest,
                         ::testing::Values(NameRange{"Bytes01To7F", true, 0x01, 0x7f},
                                           NameRange{"Bytes80ToFF", true, 0x80, 0xff},
                                           NameRange{"Chars80ToFF", false, 0x80, 0xff}),
                         [](const auto& info) { return info.param.label; });

// A name holding byte 0 cannot be handed to tmux as it is: an argument ends at that byte, so the
// tmux command would name "tmb-a" instead of "tmb-a\0z".
TEST_F(NameTest, ANameWithByteZeroReachesNoOtherSession) {
  const Name n = byteName(0);
  SendAbout(n, "attach", "\"session\":" + n.json + ",\"cols\":100,\"rows\":40");
  SendAbout(n, "input", "\"session\":" + n.json + ",\"data\":\"WA==\"");
  SendAbout(n, "resize", "\"session\":" + n.json + ",\"cols\":90,\"rows\":30");
  SendAbout(n, "session_close", "\"name\":" + n.json);
  Effects e = Settle();
  EXPECT_EQ(e.sent.size(), 1u);  // the list after the close
  EXPECT_EQ(std::count_if(e.logged.begin(), e.logged.end(),
                          [&](const std::string& l) {
                            return l.starts_with("Failed to close session " +
                                                 logging::PeerText(n.bytes) + ": ");
                          }),
            1)
      << ::testing::PrintToString(e.logged);
  ExpectBystandersUntouched();
}

// A command holding byte 0 would be cut at that byte the same way, and with it would go the shell
// that keeps the session open once the command is over: it is refused.
TEST_F(NameTest, ACommandWithByteZeroIsRefused) {
  const std::string ran = file("ran");
  Send(
      Raw("session_create", "{\"name\":\"cmd\",\"command\":\"true\\u0000; touch '" + ran + "'\"}"));
  Effects e = Settle();
  ASSERT_EQ(e.logged.size(), 1u) << ::testing::PrintToString(e.logged);
  EXPECT_TRUE(e.logged[0].starts_with("Failed to create session cmd: ")) << e.logged[0];
  EXPECT_FALSE(tmux_.HasSession("tmb-cmd"));
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
  ExpectBystandersUntouched();
}

// Without a UTF-8 locale (as under a service manager, where LANG is often unset) tmux would write
// every character outside ASCII of the listing as "_", naming a session that does not exist.
TEST_F(InputTest, NamesAreListedAsMadeWithoutAUtf8Locale) {
  support::ScopedEnv all("LC_ALL", std::nullopt);
  support::ScopedEnv ctype("LC_CTYPE", std::nullopt);
  support::ScopedEnv lang("LANG", std::nullopt);
  Connect();
  Send(Raw("session_create", R"({"name":"caf\u00e9"})"));
  EXPECT_EQ(
      Settle(),
      (Effects{
          {"session_list {\"sessions\":[{\"name\":\"caf\xc3\xa9\",\"window\":\"0\"}]}"}, {}, ""}));
}

}  // namespace
}  // namespace input
