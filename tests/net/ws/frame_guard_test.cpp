// The frame-size guard under the WebSocket stream: it must find every frame header in the client's
// byte stream however the bytes are cut into reads, and hand on nothing past an oversized header.
#include "net/ws/frame_guard.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vyr::ws {
namespace {

using Bytes = std::string;

const Bytes kRequest =
    "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A frame header: opcode byte, then the length in its shortest form (or 64-bit when asked), then
// a mask key when masked; followed by `payload_bytes` bytes of payload (not all of an announced
// length need to follow).
Bytes frame(unsigned char first, std::uint64_t length, bool masked = true, bool force64 = false,
            std::size_t payload_bytes = SIZE_MAX) {
  Bytes out(1, static_cast<char>(first));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (length < 126 && !force64) {
    out += static_cast<char>(mask_bit | length);
  } else if (length <= 0xffff && !force64) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  if (masked) out += "\x01\x02\x03\x04";
  // Payload bytes chosen to look like headers and like the end of a request.
  const std::size_t n = payload_bytes == SIZE_MAX ? length : payload_bytes;
  for (std::size_t i = 0; i < n; ++i) out += "\x81\xff\r\n"[i % 4];
  return out;
}

struct Outcome {
  std::size_t passed = 0;
  bool exceeded = false;
};

Outcome feed_in_chunks(const Bytes& stream, const std::vector<std::size_t>& cuts, std::uint64_t limit) {
  FrameHeaderScanner scanner(limit);
  Outcome o;
  std::size_t begin = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::size_t end = k < cuts.size() ? cuts[k] : stream.size();
    const std::size_t n = end - begin;
    const std::size_t ok = scanner.feed(reinterpret_cast<const unsigned char*>(stream.data()) + begin, n);
    EXPECT_LE(ok, n);
    o.passed += ok;
    if (ok < n) break;
    begin = end;
  }
  o.exceeded = scanner.exceeded();
  return o;
}

TEST(WsFrameGuard, FindsHeadersHoweverTheStreamIsCut) {
  const std::uint64_t limit = 1000;
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t bad_header_at;  // offset of the oversized header; SIZE_MAX: none
    std::size_t bad_header_size;
  };
  const Bytes small = frame(0x81, 5) + frame(0x82, 200) + frame(0x89, 0) + frame(0x01, 125, true, true);
  const Bytes stray_cr = "GET / HTTP/1.1\r\nA: b\r\n\r\r\n\r\n";  // the request ends only at the last CRLFCRLF
  const Case cases[] = {
      {"frames within the limit (7, 16 and 64-bit lengths)", kRequest + small, SIZE_MAX, 0},
      {"a frame of exactly the limit", kRequest + frame(0x81, limit), SIZE_MAX, 0},
      {"limit + 1 in a 16-bit length", kRequest + small + frame(0x81, limit + 1, true, false, 3),
       kRequest.size() + small.size(), 4 + 4},
      {"limit + 1 in a 64-bit length", kRequest + frame(0x02, limit + 1, true, true, 0), kRequest.size(), 10 + 4},
      {"a length with its top bit set", kRequest + frame(0x81, 1ull << 63, true, true, 0), kRequest.size(), 10 + 4},
      {"an unmasked header has no mask key", kRequest + frame(0x81, 3, false) + frame(0x81, limit + 1, false, false, 0),
       kRequest.size() + 5, 4},
      {"a stray CR inside the request", stray_cr + frame(0x81, 2) + frame(0x81, limit + 1, true, false, 0),
       stray_cr.size() + 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool bad = c.bad_header_at != SIZE_MAX;
    // Whole; every cut into two reads; one byte per read.
    std::vector<std::vector<std::size_t>> cuttings = {{}};
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) cuttings.push_back({cut});
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) every.push_back(cut);
    cuttings.push_back(every);

    for (const auto& cuts : cuttings) {
      const Outcome o = feed_in_chunks(c.stream, cuts, limit);
      ASSERT_EQ(o.exceeded, bad) << "cuts " << cuts.size() << (cuts.empty() ? 0 : cuts[0]);
      if (!bad) {
        ASSERT_EQ(o.passed, c.stream.size());
        continue;
      }
      // Handed on: everything before the oversized header, plus those of its bytes that arrived in
      // earlier reads than its last byte; never a byte of its payload.
      const std::size_t last_header_byte = c.bad_header_at + c.bad_header_size - 1;
      std::size_t read_begin = 0;
      for (const std::size_t cut : cuts) {
        if (cut <= last_header_byte) read_begin = cut;
      }
      ASSERT_EQ(o.passed, std::max(c.bad_header_at, read_begin)) << "cuts " << cuts.size() << (cuts.empty() ? 0 : cuts[0]);
    }
  }
}

TEST(WsFrameGuard, NothingPassesOnceExceeded) {
  FrameHeaderScanner scanner(10);
  const Bytes stream = kRequest + frame(0x81, 11, true, false, 0);
  EXPECT_EQ(scanner.feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size()), kRequest.size());
  EXPECT_TRUE(scanner.exceeded());
  const Bytes more = frame(0x81, 1);
  EXPECT_EQ(scanner.feed(reinterpret_cast<const unsigned char*>(more.data()), more.size()), 0u);
  EXPECT_EQ(frame_too_big_error().message(), "The WebSocket frame exceeded the locally configured limit");
}

}  // namespace
}  // namespace vyr::ws
