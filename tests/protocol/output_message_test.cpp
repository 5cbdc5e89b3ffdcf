// The in-place "output" encoder must produce exactly what the general encoder does.
#include <gtest/gtest.h>

#include <string>

#include "protocol/messages.hpp"

namespace protocol {
namespace {

// Holds AppendOutputMessage to the bytes that NewMessage and Encode yield for the same session and
// data, and OutputMessageSize to their exact length. The data comes from terminalBytes, which
// repeats terminal-like fragments and cuts them to the wanted size. The last test reserves a
// buffer of the predicted size once and reuses it.
std::string generalEncoding(std::string_view session, std::string_view data) {
  return Encode(NewMessage(TypeOutput, OutputPayload{std::string(session), std::string(data)}));
}

std::string terminalBytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += i % 3 == 0 ? "\x1b[1;32m" : i % 3 == 1 ? "h\xc3\xa9llo " : "\r\n\xff\x00";
  }
  s.resize(n);
  return s;
}

TEST(OutputMessage, MatchesTheGeneralEncoder) {
  const std::string sessions[] = {"", "w", "a<b", "\"q\"\n", "\xff", "\xe6\x97\xa5\xe6\x9c\xac"};
  // Covers each remainder modulo 3, which decides the base64 padding: 4095 bytes encode to 5460
  // characters without padding, 4096 to 5464 ending in ==.
  const size_t sizes[] = {0,  1,  2,  3,  4,  11,  12,   13,   14,   15,
                          16, 17, 26, 27, 28, 100, 4095, 4096, 4097, 65536};
  for (const auto& session : sessions) {
    for (size_t size : sizes) {
      const std::string data = terminalBytes(size);
      const std::string expected = generalEncoding(session, data);
      std::string out = "prefix";
      AppendOutputMessage(out, session, data);
      ASSERT_EQ(out, "prefix" + expected)
          << "session " << ::testing::PrintToString(session) << ", size " << size;
      EXPECT_EQ(OutputMessageSize(session, size), expected.size());
    }
  }
}

TEST(OutputMessage, ReusedBufferIsNotReallocated) {
  std::string out;
  out.reserve(OutputMessageSize("w", 4096));
  // Taken after reserve, which may move the buffer; an unchanged address later means the message
  // fitted.
  const char* buffer = out.data();
  for (int i = 0; i < 3; ++i) {
    out.clear();
    AppendOutputMessage(out, "w", terminalBytes(4096));
    EXPECT_EQ(out.data(), buffer);
  }
}

}  // namespace
}  // namespace protocol
