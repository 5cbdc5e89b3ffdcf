// Base64 encoding with vector instructions where the processor has them, else through a table
// of character pairs, and a strict decoder.
#include "protocol/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit group mapped to its two characters, stored in memory order, so that one lookup
// writes two characters; this runs several times faster than a byte-at-a-time encoder.
constexpr std::array<uint16_t, 4096> makePairTable() {
  std::array<uint16_t, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) {
    auto first = static_cast<uint8_t>(kAlphabet[i >> 6]);
    auto second = static_cast<uint8_t>(kAlphabet[i & 63]);
    table[i] = std::endian::native == std::endian::little
                   ? static_cast<uint16_t>(first | (second << 8))
                   : static_cast<uint16_t>((first << 8) | second);
  }
  return table;
}
constexpr auto kPairs = makePairTable();

uint64_t loadBigEndian64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Encodes the top 48 bits of v (six bytes) as eight characters.
void encodeSix(char* dst, uint64_t v) {
  const uint16_t pairs[4] = {kPairs[(v >> 52) & 0xfff], kPairs[(v >> 40) & 0xfff],
                             kPairs[(v >> 28) & 0xfff], kPairs[(v >> 16) & 0xfff]};
  std::memcpy(dst, pairs, sizeof pairs);
}

// Encodes three bytes as four characters.
void encodeThree(char* dst, const unsigned char* p) {
  const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  const uint16_t pairs[2] = {kPairs[v >> 12], kPairs[v & 0xfff]};
  std::memcpy(dst, pairs, sizeof pairs);
}

constexpr uint8_t kInvalid = 0xff;
constexpr uint8_t kSkipped = 0xfe;
constexpr uint8_t kPad = 0xfd;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  table['\r'] = kSkipped;
  table['\n'] = kSkipped;
  table['='] = kPad;
  return table;
}
constexpr auto kDecode = makeDecodeTable();

errs::Error invalidAt(size_t offset) {
  return errs::Error::New("invalid base64 at offset " + std::to_string(offset));
}

#if defined(__x86_64__)
// Written by hand because no packaged library encodes base64 with vector instructions.
// Encodes 24 bytes into 32 characters per step while at least 28 bytes are left (each step
// loads 16 bytes twice, 12 apart); returns how many bytes it consumed. Each 32-bit group is
// made of three input bytes as [b1 b0 b2 b1], its four sextets are moved into a byte each, and
// each sextet gets the offset of its range of the alphabet added.
__attribute__((target("avx2"))) size_t encodeVector(char*& dst, const unsigned char* p, size_t n) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t done = 0;
  for (; n - done >= 28; done += 24, dst += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    // Sextets a and c by a high multiply, b and d by a low one.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(ac, bd);
    // 0-25 pick offset 13, 26-51 offset 0, 52-63 offsets 1-12.
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), sextets);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
  }
  return done;
}

bool haveVector() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

char* Base64Encode(char* dst, std::string_view src) {
  auto p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size();
#if defined(__x86_64__)
  if (n >= 28 && haveVector()) {
    const size_t done = encodeVector(dst, p, n);
    p += done;
    n -= done;
  }
#endif
  // Eight-byte loads consume six bytes each; stop while a full load stays inside the input.
  for (; n >= 14; p += 12, n -= 12, dst += 16) {
    encodeSix(dst, loadBigEndian64(p));
    encodeSix(dst + 8, loadBigEndian64(p + 6));
  }
  for (; n >= 3; p += 3, n -= 3, dst += 4) encodeThree(dst, p);
  if (n > 0) {
    const unsigned char tail[3] = {p[0], n > 1 ? p[1] : uint8_t{0}, 0};
    encodeThree(dst, tail);
    dst[3] = '=';
    if (n == 1) dst[2] = '=';
    dst += 4;
  }
  return dst;
}

namespace {

// The strict decoder's rules, with what it makes of each group left to put: Base64Decode
// appends the bytes, Base64Check only looks at the bits a padded group leaves unused. Padding is
// required; carriage returns and line feeds are skipped anywhere.
template <class Put>
errs::Error walkGroups(std::string_view text, size_t from, Put put) {
  uint32_t quantum = 0;  // the sextets gathered so far, in order
  int count = 0;         // how many sextets (or pads) of the current group were seen
  int pads = 0;          // "=" seen in the current group; once set, only more "=" may follow
  size_t groupStart = from;
  bool finished = false;  // a padded group ended the data
  for (size_t i = from; i < text.size(); ++i) {
    const uint8_t code = kDecode[static_cast<uint8_t>(text[i])];
    if (code == kSkipped) continue;
    if (code == kInvalid || finished) return invalidAt(i);
    if (count == 0) groupStart = i;
    if (code == kPad) {
      // Padding may only stand in the third and fourth places of a group.
      if (count < 2) return invalidAt(i);
      ++pads;
    } else {
      if (pads > 0) return invalidAt(i);
      quantum = (quantum << 6) | code;
    }
    if (++count < 4) continue;
    quantum <<= 6 * pads;
    put(quantum, pads);
    finished = pads > 0;
    quantum = 0;
    count = 0;
    pads = 0;
  }
  if (count != 0) return invalidAt(groupStart);
  return {};
}

// What walkGroups hands on, appended to out.
auto appendTo(std::string& out) {
  return [&out](uint32_t quantum, int pads) {
    out.push_back(static_cast<char>(quantum >> 16));
    if (pads < 2) out.push_back(static_cast<char>((quantum >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(quantum & 0xff));
  };
}

// For each place in a group of four, every character's sextet moved to where its bits fall in
// the group's three bytes as they lie in memory (little-endian), so that the four entries of a
// group ORed together are its bytes; a character outside the alphabet sets a bit of the fourth.
constexpr uint32_t kOutsidePlaced = 0x01000000;
constexpr std::array<std::array<uint32_t, 256>, 4> makePlacedTables() {
  std::array<std::array<uint32_t, 256>, 4> tables{};
  for (unsigned c = 0; c < 256; ++c) {
    const uint32_t x = kDecode[c];
    if (x >= 64) {
      for (auto& t : tables) t[c] = kOutsidePlaced;
      continue;
    }
    // The group's 24 bits, big-endian: x << 18, x << 12, x << 6, x; byte k is bits 23-8k..16-8k.
    for (unsigned place = 0; place < 4; ++place) {
      const uint32_t bits = x << (18 - 6 * place);
      tables[place][c] =
          ((bits >> 16) & 0xff) | (((bits >> 8) & 0xff) << 8) | ((bits & 0xff) << 16);
    }
  }
  return tables;
}
constexpr auto kPlaced = makePlacedTables();

// Zero for the characters of the alphabet, not zero for every other one.
constexpr std::array<uint8_t, 256> makeOutsideTable() {
  std::array<uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = kDecode[i] < 64 ? 0 : 1;
  return table;
}
constexpr auto kOutside = makeOutsideTable();

}  // namespace

errs::Error Base64DecodeByCharacter(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  return walkGroups(text, 0, appendTo(out));
}

errs::Error Base64Decode(std::string_view text, std::string& out) {
  // Written by hand because no packaged library decodes base64 by these rules (line breaks
  // skipped, the same error offsets). Whole groups of alphabet characters, two at a time, one
  // lookup per character into a table whose entry is its sextet already in place among the three
  // bytes; the rest, from the group where that run ends, by the rules one character at a time.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  out.clear();
  if constexpr (std::endian::native == std::endian::little) {
    // Each group is stored as four bytes, the fourth overwritten by the next group (or cut).
    out.resize(n / 4 * 3 + 1);
    char* dst = out.data();
    for (; i + 8 <= n; i += 8, dst += 6) {
      const uint32_t a =
          kPlaced[0][p[i]] | kPlaced[1][p[i + 1]] | kPlaced[2][p[i + 2]] | kPlaced[3][p[i + 3]];
      const uint32_t b =
          kPlaced[0][p[i + 4]] | kPlaced[1][p[i + 5]] | kPlaced[2][p[i + 6]] | kPlaced[3][p[i + 7]];
      if (((a | b) & kOutsidePlaced) != 0) break;
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + 3, &b, 4);
    }
    for (; i + 4 <= n; i += 4, dst += 3) {
      const uint32_t a =
          kPlaced[0][p[i]] | kPlaced[1][p[i + 1]] | kPlaced[2][p[i + 2]] | kPlaced[3][p[i + 3]];
      if ((a & kOutsidePlaced) != 0) break;
      std::memcpy(dst, &a, 4);
    }
    out.resize(static_cast<size_t>(dst - out.data()));
  } else {
    out.reserve(n / 4 * 3);
  }
  if (i == n) return {};
  return walkGroups(text, i, appendTo(out));
}

errs::Result<Base64Form> Base64Check(std::string_view text) {
  // Written by hand because no packaged library checks base64 without decoding it. The run of
  // alphabet characters at the start, eight at a time; the groups it holds are whole and
  // unpadded, so the strict rules take over at the start of the group where it ends.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const unsigned outside = kOutside[p[i]] | kOutside[p[i + 1]] | kOutside[p[i + 2]] |
                             kOutside[p[i + 3]] | kOutside[p[i + 4]] | kOutside[p[i + 5]] |
                             kOutside[p[i + 6]] | kOutside[p[i + 7]];
    if (outside != 0) break;
  }
  while (i < n && kOutside[p[i]] == 0) ++i;
  if (i == n && n % 4 == 0) return Base64Form::Canonical;
  bool canonical = true;
  const size_t tail = i - i % 4;
  for (size_t j = tail; j < n; ++j) {
    if (kDecode[p[j]] == kSkipped) canonical = false;
  }
  if (auto err = walkGroups(text, tail, [&canonical](uint32_t quantum, int pads) {
        const uint32_t unused = pads == 2 ? 0xffff : pads == 1 ? 0xff : 0;
        if ((quantum & unused) != 0) canonical = false;
      })) {
    return err;
  }
  return canonical ? Base64Form::Canonical : Base64Form::Other;
}

}  // namespace protocol
