// Frame building and parsing, byte by byte.
#include <gtest/gtest.h>

#include "support/standin/frame.hpp"

namespace standin {
namespace {

// Builds frames with the frame functions and parses them back, comparing header fields, sizes and
// payloads. The cases cover the three length encodings with and without a mask, incomplete input,
// reserved bits, and close payloads with and without a code.
TEST(Frame, RoundTripsEveryLengthEncoding) {
  struct Case {
    std::size_t length;
    std::size_t headerSize;  // without the mask key
  };
  // The lengths sit on both sides of each change of encoding: 125 and 126, 65535 and 65536.
  const Case cases[] = {{0, 2}, {1, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  for (const auto& c : cases) {
    std::string payload(c.length, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    for (bool masked : {false, true}) {
      SCOPED_TRACE("length " + std::to_string(c.length) + (masked ? " masked" : ""));
      const std::string bytes = masked ? MakeMaskedFrame(kOpBinary, payload, key, false)
                                       : MakeFrame(kOpBinary, payload, false);
      ASSERT_EQ(bytes.size(), c.headerSize + (masked ? 4 : 0) + c.length);
      // The extra bytes stand for a following frame, which must not be counted in size or payload.
      auto parsed = ParseFrame(bytes + "next");
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->size, bytes.size());
      EXPECT_FALSE(parsed->frame.fin);
      EXPECT_EQ(parsed->frame.opcode, kOpBinary);
      EXPECT_EQ(parsed->frame.masked, masked);
      EXPECT_EQ(parsed->frame.length, c.length);
      EXPECT_EQ(parsed->frame.payload, payload);
      if (masked) {
        EXPECT_EQ(parsed->frame.maskKey, key);
      }
      // Any cut short of the whole frame is not a frame yet.
      for (std::size_t cut : {std::size_t{0}, std::size_t{1}, c.headerSize - 1, bytes.size() - 1}) {
        if (cut < bytes.size()) {
          EXPECT_FALSE(ParseFrame(std::string_view(bytes).substr(0, cut)));
        }
      }
    }
  }
}

TEST(Frame, HighOpcodeBitsSetReservedBits) {
  // The first byte is 0x80 | 0x40 | 0x01 = 0xC1, which parses back to fin, rsv1 and opcode 1.
  auto parsed = ParseFrame(MakeFrame(0x40 | kOpText, "x"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->frame.fin);
  EXPECT_TRUE(parsed->frame.rsv1);
  EXPECT_FALSE(parsed->frame.rsv2);
  EXPECT_EQ(parsed->frame.opcode, kOpText);
  EXPECT_EQ(static_cast<std::uint8_t>(MakeFrame(0x3, "")[0]), 0x83);  // an unknown opcode
}

TEST(Frame, ClosePayloadCarriesCodeAndReason) {
  // 1002 is 0x03EA, so the payload starts with the bytes 0x03 and 0xEA.
  auto parsed = ParseFrame(MakeFrame(kOpClose, MakeClosePayload(1002, "bad frame")));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame.CloseCode(), 1002);
  EXPECT_EQ(parsed->frame.CloseReason(), "bad frame");

  // A close frame may have no payload at all; the code then reads as 0.
  parsed = ParseFrame(MakeFrame(kOpClose, ""));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame.CloseCode(), 0);
  EXPECT_EQ(parsed->frame.CloseReason(), "");
}

}  // namespace
}  // namespace standin
