// WebSocket frames as bytes on the wire: building server frames by hand and taking client frames
// apart, for tests that look below the WebSocket layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

// One frame as it was received.
struct Frame {
  bool fin = false;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> maskKey{};  // all zero when not masked
  std::uint64_t length = 0;               // payload length as the header states it
  std::string payload;                    // unmasked

  // For a close frame: the status code (0 when the payload is empty) and the reason text.
  std::uint16_t CloseCode() const;
  std::string_view CloseReason() const;
};

// A frame as the relay sends it: unmasked. The first header byte is (fin ? 0x80 : 0) | opcode, so
// bits above the low four of opcode set reserved bits (0x40 is RSV1) to make malformed frames.
std::string MakeFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);

// The same with a mask, as a client sends it.
std::string MakeMaskedFrame(std::uint8_t opcode, std::string_view payload,
                            std::array<std::uint8_t, 4> key, bool fin = true);

// The payload of a close frame: the code in network order, then the reason.
std::string MakeClosePayload(std::uint16_t code, std::string_view reason = {});

struct ParsedFrame {
  Frame frame;
  std::size_t size = 0;  // bytes of input the frame took, header included
};

// The first frame in bytes, or nothing while bytes do not yet hold a whole frame.
std::optional<ParsedFrame> ParseFrame(std::string_view bytes);

}  // namespace standin
