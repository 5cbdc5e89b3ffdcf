// Base64: the fast encoder against a plain reference over every byte value and length, and the
// decoder's acceptance rules.
#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol {
namespace {

// Six bits at a time, as the standard describes it.
std::string referenceEncode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string encode(std::string_view in) {
  std::string out(Base64EncodedSize(in.size()), '\0');
  char* end = Base64Encode(out.data(), in);
  EXPECT_EQ(end, out.data() + out.size());
  return out;
}

// Every byte value, then the same again shifted, so that each length ends on a different byte.
std::string allBytes() {
  std::string s;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) s += static_cast<char>((b * 7 + round) & 0xff);
  }
  return s;
}

TEST(Base64, EncodesLikeTheReferenceAndRoundTripsForEveryLength) {
  const std::string bytes = allBytes();
  for (size_t len = 0; len <= bytes.size(); ++len) {
    const std::string_view in = std::string_view(bytes).substr(bytes.size() - len);
    const std::string encoded = encode(in);
    ASSERT_EQ(encoded, referenceEncode(in)) << "length " << len;
    std::string decoded;
    ASSERT_FALSE(Base64Decode(encoded, decoded)) << "length " << len;
    ASSERT_EQ(decoded, in) << "length " << len;
  }
}

TEST(Base64, DecodeRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;  // when ok
  };
  const Case cases[] = {
      {"", true, ""},
      {"YWJj", true, "abc"},
      {"YWI=", true, "ab"},
      {"YQ==", true, "a"},
      {"YR==", true, "a"},  // non-zero leftover bits are tolerated
      {"\r\nYW\nJj\r\n", true, "abc"},
      {"YQ=\r\n=", true, "a"},
      {"YWJj\n", true, "abc"},
      {"YQ", false, ""},        // padding required
      {"YQ=", false, ""},       // incomplete padding
      {"Y===", false, ""},      // too much padding
      {"=YWJ", false, ""},      // padding first
      {"YQ=a", false, ""},      // data after padding inside a group
      {"YQ==YWJj", false, ""},  // data after the padded group
      {"YQ===", false, ""},     // padding after the padded group
      {"YW Jj", false, ""},     // spaces are not skipped
      {"YW\tJj", false, ""},
      {"YQ-_", false, ""},  // the URL alphabet is not accepted
      {std::string("YW\0j", 4), false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    const errs::Error err = Base64Decode(c.text, out);
    EXPECT_EQ(!err, c.ok) << "input \"" << c.text << "\": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << "input \"" << c.text << "\"";
    }
  }
}

// The decoders' cases, each again behind a long run of the alphabet (where the check and the
// fast decoder go several characters at a time), and every encoding of up to 40 bytes with one
// character changed to each of a few others.
std::vector<std::string> mutations() {
  std::vector<std::string> texts = {"",
                                    "YWJj",
                                    "YWI=",
                                    "YQ==",
                                    "YR==",
                                    "YWI\x3d",
                                    "\r\nYW\nJj\r\n",
                                    "YQ=\r\n=",
                                    "YWJj\n",
                                    "YQ",
                                    "YQ=",
                                    "Y===",
                                    "=YWJ",
                                    "YQ=a",
                                    "YQ==YWJj",
                                    "YQ===",
                                    "YW Jj",
                                    "YW\tJj",
                                    "YQ-_",
                                    std::string("YW\0j", 4),
                                    "YWJ=",
                                    "YWK="};
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + n));
    std::string encoded(Base64EncodedSize(n), '\0');
    Base64Encode(encoded.data(), bytes);
    texts.push_back(encoded);
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      for (char c : {'=', '\n', '*', 'A', '/', '\xff'}) {
        std::string changed = encoded;
        changed[at] = c;
        texts.push_back(changed);
      }
    }
  }
  const std::string run(64, 'Q');
  for (std::size_t i = 0, size = texts.size(); i < size; ++i) texts.push_back(run + texts[i]);
  return texts;
}

// The check takes exactly what the decoder takes, with the same error, and calls canonical exactly
// the text that the encoding of its bytes gives back, over the mutations.
TEST(Base64, CheckAgreesWithTheDecoder) {
  const std::vector<std::string> texts = mutations();
  for (const auto& text : texts) {
    std::string bytes;
    const errs::Error decoded = Base64Decode(text, bytes);
    const auto checked = Base64Check(text);
    ASSERT_EQ(!decoded, static_cast<bool>(checked)) << "input \"" << text << "\"";
    if (decoded) {
      EXPECT_EQ(checked.error().Text(), decoded.Text()) << "input \"" << text << "\"";
      continue;
    }
    std::string again(Base64EncodedSize(bytes.size()), '\0');
    Base64Encode(again.data(), bytes);
    EXPECT_EQ(*checked == Base64Form::Canonical, again == text) << "input \"" << text << "\"";
  }
}

// The fast decoder gives the bytes and errors of the one that goes a character at a time, also
// what it leaves in out on an error, over the mutations and each of them cut at every length.
TEST(Base64, DecoderAgreesWithTheReference) {
  for (const auto& whole : mutations()) {
    for (std::size_t len = 0; len <= whole.size(); ++len) {
      const std::string text = whole.substr(0, len);
      std::string fast = "left over", reference = "left over";
      const errs::Error fastErr = Base64Decode(text, fast);
      const errs::Error referenceErr = Base64DecodeByCharacter(text, reference);
      ASSERT_EQ(fastErr.Text(), referenceErr.Text()) << "input \"" << text << "\"";
      ASSERT_EQ(fast, reference) << "input \"" << text << "\"";
    }
  }
}

TEST(Base64, DecodeErrorNamesTheOffset) {
  std::string out;
  EXPECT_EQ(Base64Decode("YWJj*WJj", out).Text(), "invalid base64 at offset 4");
}

}  // namespace
}  // namespace protocol
