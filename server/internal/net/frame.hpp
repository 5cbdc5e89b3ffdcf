// The head of a WebSocket frame as a server sends it (RFC 6455 section 5.2): one whole message,
// unmasked, no extensions. Written by hand because Beast frames only inside its own writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

inline constexpr std::size_t kFrameHeadMost = 10;

// Writes the head of a final frame of a text (or binary) message of size bytes at out, which has
// room for kFrameHeadMost bytes; returns its length.
inline std::size_t FrameHead(char* out, bool binary, std::uint64_t size) {
  out[0] = static_cast<char>(0x80 | (binary ? 0x2 : 0x1));
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xff);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((size >> (8 * (7 - i))) & 0xff);
  return 10;
}

}  // namespace net
