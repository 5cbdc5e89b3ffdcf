// Building and parsing WebSocket frames byte by byte.
#include "support/standin/frame.hpp"

namespace standin {
namespace {

// Writes and reads WebSocket frames as RFC 6455 lays them out. Both frame builders take their
// first bytes from Header and append the payload, masked or not; ParseFrame undoes this and
// reports how much input it used. Opcodes and reserved bits are passed through unchecked, so tests
// can build malformed frames.
std::string Header(std::uint8_t opcode, std::size_t length, bool fin, bool masked) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length <= 125) {
    h.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 0xFFFF) {
    h.push_back(static_cast<char>(maskBit | 126));
    // Lengths go out high byte first: 300 becomes 126, 0x01, 0x2C.
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xFF));
  } else {
    h.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      h.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
    }
  }
  return h;
}

// Plain char may be signed, so without this cast a byte such as 0x80 could turn negative and spoil
// the shifts and ORs.
std::uint8_t Byte(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

std::uint16_t Frame::CloseCode() const {
  // A payload of a single byte cannot hold a code and gives 0 as well.
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((Byte(payload, 0) << 8) | Byte(payload, 1));
}

std::string_view Frame::CloseReason() const {
  if (payload.size() <= 2) return {};
  return std::string_view(payload).substr(2);
}

std::string MakeFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string out = Header(opcode, payload.size(), fin, false);
  out.append(payload);
  return out;
}

std::string MakeMaskedFrame(std::uint8_t opcode, std::string_view payload,
                            std::array<std::uint8_t, 4> key, bool fin) {
  std::string out = Header(opcode, payload.size(), fin, true);
  for (auto k : key) out.push_back(static_cast<char>(k));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // XOR with the same key byte restores the original, which is how ParseFrame unmasks.
    out.push_back(static_cast<char>(Byte(payload, i) ^ key[i % 4]));
  }
  return out;
}

std::string MakeClosePayload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

std::optional<ParsedFrame> ParseFrame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  ParsedFrame p;
  Frame& f = p.frame;
  const std::uint8_t b0 = Byte(bytes, 0);
  const std::uint8_t b1 = Byte(bytes, 1);
  f.fin = (b0 & 0x80) != 0;
  f.rsv1 = (b0 & 0x40) != 0;
  f.rsv2 = (b0 & 0x20) != 0;
  f.rsv3 = (b0 & 0x10) != 0;
  f.opcode = b0 & 0x0F;
  f.masked = (b1 & 0x80) != 0;

  std::size_t pos = 2;
  std::uint64_t length = b1 & 0x7F;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < pos + extra) return std::nullopt;
  if (extra != 0) {
    length = 0;
    // Bytes 0x01, 0x2C give 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | Byte(bytes, pos + i);
    pos += extra;
  }
  f.length = length;

  if (f.masked) {
    if (bytes.size() < pos + 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) f.maskKey[i] = Byte(bytes, pos + i);
    pos += 4;
  }
  // Written as a subtraction because pos + length could overflow with a 64-bit length; the checks
  // above ensure that pos is not beyond the input.
  if (bytes.size() - pos < length) return std::nullopt;

  f.payload.assign(bytes.substr(pos, static_cast<std::size_t>(length)));
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
      f.payload[i] = static_cast<char>(Byte(f.payload, i) ^ f.maskKey[i % 4]);
    }
  }
  p.size = pos + static_cast<std::size_t>(length);
  return p;
}

}  // namespace standin
