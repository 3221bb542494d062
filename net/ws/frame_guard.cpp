/*
 * Implements the scanner behind FrameGuard. feed() walks the bytes through a small state machine:
 * it skips the opening handshake, gathers each frame header byte by byte so that headers split
 * across reads still parse, and skips payloads. header_size and payload_size decode the gathered
 * bytes, and frame_too_big_error supplies the error that the guard completes reads with.
 */
#include "net/ws/frame_guard.h"

#include <algorithm>
#include <string>

namespace vyr::ws {

namespace {

class FrameGuardCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vyr.frame_guard"; }
  std::string message(int) const override { return "The WebSocket frame exceeded the locally configured limit"; }
};

// Bytes of a frame header once its first two are known.
std::size_t header_size(const unsigned char* h) {
  // Second byte 0xFE is masked with length code 126, so 2 + 2 + 4 = 8 header bytes.
  const unsigned len7 = h[1] & 0x7f;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t mask = (h[1] & 0x80) ? 4 : 0;
  return 2 + extended + mask;
}

std::uint64_t payload_size(const unsigned char* h) {
  const unsigned len7 = h[1] & 0x7f;
  if (len7 < 126) return len7;
  const std::size_t bytes = len7 == 126 ? 2 : 8;
  std::uint64_t n = 0;
  // The extended length is big-endian, read from the bytes right after the first two.
  for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | h[2 + i];
  return n;
}

}  // namespace

boost::system::error_code frame_too_big_error() {
  static const FrameGuardCategory category;
  return {1, category};
}

std::size_t FrameHeaderScanner::feed(const unsigned char* data, std::size_t n) {
  if (phase_ == Phase::Exceeded) return 0;
  static constexpr unsigned char kRequestEnd[4] = {'\r', '\n', '\r', '\n'};
  const std::uint64_t base = offset_;
  std::size_t i = 0;
  while (i < n) {
    switch (phase_) {
      case Phase::Request: {
        const unsigned char c = data[i++];
        if (c == kRequestEnd[request_end_matched_]) {
          if (++request_end_matched_ == 4) phase_ = Phase::Header;
        } else {
          // On a mismatch the match restarts at 1 when the byte is '\r', since it may begin a new
          // terminator.
          request_end_matched_ = c == '\r' ? 1 : 0;
        }
        break;
      }
      case Phase::Header: {
        if (header_have_ == 0) header_start_ = base + i;
        header_[header_have_++] = data[i++];
        // The first two bytes fix the header's full size; until all of it is gathered, nothing is
        // decoded.
        if (header_have_ < 2 || header_have_ < header_size(header_)) break;
        const std::uint64_t payload = payload_size(header_);
        header_have_ = 0;
        if (payload > max_payload_) {
          phase_ = Phase::Exceeded;
          offset_ = base + i;
          // Bytes of this chunk before the header began may pass; a header begun in an earlier
          // chunk gives 0.
          return header_start_ > base ? static_cast<std::size_t>(header_start_ - base) : 0;
        }
        payload_left_ = payload;
        if (payload_left_ > 0) phase_ = Phase::Payload;
        break;
      }
      case Phase::Payload: {
        const std::uint64_t take = std::min<std::uint64_t>(payload_left_, n - i);
        i += static_cast<std::size_t>(take);
        payload_left_ -= take;
        if (payload_left_ == 0) phase_ = Phase::Header;
        break;
      }
      case Phase::Exceeded:
        return 0;  // not reached: the header that exceeded returned above
    }
  }
  offset_ = base + n;
  return n;
}

}  // namespace vyr::ws
