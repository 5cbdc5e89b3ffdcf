// The user unit's text: what it runs, and values that reach systemd unchanged.
#include "service/unit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the text that service::UnitText writes for systemd, and the PATH that
// service::ServicePath picks for it. Valid settings come from plain(), and the tests change single
// fields of a copy, so a refusal or a changed line can be traced to that field. One test compares
// the whole unit, the others only the lines or the verdict that matter.
service::UnitSettings plain() {
  return {"/usr/bin/vellicor", "wss://relay.example.org", "/home/ann/.config/vellicor/token",
          "/usr/local/bin:/usr/bin:/bin"};
}

TEST(UnitText, RunsTheBridgeWithItsTokenFileAndRestartsIt) {
  auto text = service::UnitText(plain());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "# Written by vellicor install-service; run it again to change, uninstall-service to "
            "remove.\n"
            "[Unit]\n"
            "Description=vellicor bridge: this machine's tmux sessions through the relay\n"
            "Documentation=man:vellicor(1)\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "Environment=\"PATH=/usr/local/bin:/usr/bin:/bin\"\n"
            "ExecStart=\"/usr/bin/vellicor\" \"-server\" \"wss://relay.example.org\" "
            "\"-token-file\" \"/home/ann/.config/vellicor/token\" \"connect\"\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// systemd splits words, expands "%" specifiers everywhere and "$" variables in command lines,
// and undoes C escapes inside quotes: each must be written so that the value comes out as given.
TEST(UnitText, QuotesWhatSystemdWouldOtherwiseChange) {
  auto s = plain();
  s.binary = "/opt/my tools/vellicor";
  // Holds one of each troublesome character. In ExecStart "%" and "$" are doubled, while the quote
  // and the backslash get a backslash in front.
  s.serverURL = R"(wss://h/a%b$x"y\z)";
  s.path = "/opt/$HOME%d:/bin";
  auto text = service::UnitText(s);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find(R"(ExecStart="/opt/my tools/vellicor" "-server" "wss://h/a%%b$$x\"y\\z" )"),
            std::string::npos)
      << *text;
  // Only "%" is doubled here: systemd does not expand "$" in Environment=, so "$$" would reach the
  // program as two characters.
  EXPECT_NE(text->find(R"(Environment="PATH=/opt/$HOME%%d:/bin")"), std::string::npos) << *text;
}

TEST(UnitText, RefusesWhatCannotBeWrittenSafely) {
  struct Bad {
    const char* what;
    service::UnitSettings settings;
  };
  auto with = [](auto change) {
    auto s = plain();
    change(s);
    return s;
  };
  // A line feed would end the directive and let the rest of the value start one of its own, here
  // an ExecStartPre.
  const Bad cases[] = {
      {"line feed in the URL",
       with([](auto& s) { s.serverURL = "wss://h/\nExecStartPre=/bin/evil"; })},
      {"escape in the PATH", with([](auto& s) { s.path = "/bin\x1b"; })},
      {"DEL in the token path", with([](auto& s) { s.tokenFile = "/t\x7f"; })},
      {"relative program", with([](auto& s) { s.binary = "build/vellicor"; })},
      {"relative token file", with([](auto& s) { s.tokenFile = "token"; })},
  };
  for (const Bad& c : cases) {
    auto text = service::UnitText(c.settings);
    // gtest evaluates the streamed *text only when the check fails, that is, when there is a text
    // to show.
    EXPECT_FALSE(text) << c.what << ":\n" << *text;
  }
}

TEST(ServicePath, KeepsAbsoluteFoldersAndTheOneHoldingTmux) {
  struct Case {
    const char* path;
    const char* tmux;
    const char* want;
  };
  // The second row drops ".", "bin", the empty entry and the repeated /usr/bin. tmux's folder goes
  // to the front only if it is not listed yet; for "/tmux" that folder is "/".
  const Case cases[] = {
      {"/usr/local/bin:/usr/bin:/bin", "/usr/bin/tmux", "/usr/local/bin:/usr/bin:/bin"},
      {"/usr/bin:.:bin::/usr/bin:/bin", "/usr/bin/tmux", "/usr/bin:/bin"},
      {"/usr/bin:/bin", "/opt/tmux/bin/tmux", "/opt/tmux/bin:/usr/bin:/bin"},
      {"", "/usr/bin/tmux", "/usr/bin"},
      {"/bin", "/tmux", "/:/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::ServicePath(c.path, c.tmux), c.want) << c.path << " " << c.tmux;
  }
}

}  // namespace
