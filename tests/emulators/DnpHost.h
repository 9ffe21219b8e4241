#pragma once
// The host's side of a DNP printer for the emulator's tests: frames from the product's frame builder,
// whole replies, and ink planes laid out as the host lays them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "dnp/dnp-photo.h"
#include "emulators/dnp/DnpPrinter.h"

namespace dnptest {

inline zelo::Data bytes(const std::string& s) { return zelo::Data(s.begin(), s.end()); }
inline std::string text(const zelo::Data& d) { return std::string(d.begin(), d.end()); }

inline zelo::Data frame(std::uint64_t code, const zelo::Data& payload = {}) {
  auto f = dnp_printerCommandData(code, payload);
  EXPECT_TRUE(f) << code;
  return f.value_or(zelo::Data{});
}
inline zelo::Data frame(std::uint64_t code, const std::string& payload) { return frame(code, bytes(payload)); }

// A header the product's builder would refuse to make: category padded to 6, name to 16, and the
// length field as given.
inline zelo::Data rawFrame(const std::string& category, const std::string& name, const std::string& lengthField,
                           const zelo::Data& payload = {}) {
  std::string h = "\x1bP" + category + std::string(6 - category.size(), ' ') + name +
                  std::string(16 - name.size(), ' ') + lengthField;
  zelo::Data f = bytes(h);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Everything waiting on the bulk-IN pipe, one reply after another.
inline std::string allReplies(emu::DnpPrinter& p) {
  std::string out;
  while (p.pendingReplies() > 0) out += text(p.takeReply(4096));
  return out;
}

// The answer's text: the length field is checked against the body, and the carriage return removed.
inline std::string answerOf(const std::string& reply) {
  if (reply.size() < 9) {
    ADD_FAILURE() << "short reply \"" << reply << "\"";
    return {};
  }
  EXPECT_EQ(std::stoul(reply.substr(0, 8)), reply.size() - 8) << reply;
  EXPECT_EQ(reply.back(), '\r') << reply;
  return reply.substr(8, reply.size() - 9);
}

inline std::string ask(emu::DnpPrinter& p, std::uint64_t code, const std::string& payload = {}) {
  p.receive(frame(code, payload));
  EXPECT_EQ(p.pendingReplies(), 1u) << code;
  return answerOf(allReplies(p));
}

// A plane as the host builds it: a bottom-up 8-bit bitmap with the 255 - k grey palette, whose pixel
// value is the colour component (255 where no ink goes). value(x, y) gives it with y = 0 the top row;
// without it the plane is blank.
inline zelo::Data plane(std::uint32_t w, std::uint32_t h, std::uint32_t dpiY,
                        const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& value) {
  zelo::Data d(1088 + std::size_t{w} * h, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  put32(2, static_cast<std::uint32_t>(d.size()));
  put32(10, 1088);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  d[26] = 1;
  d[28] = 8;
  put32(34, w * h);
  put32(38, 11811);
  put32(42, dpiY == 600 ? 23622 : 11811);
  put32(46, 256);
  for (int k = 0; k < 255; ++k) d[54 + 4 * k] = d[55 + 4 * k] = d[56 + 4 * k] = static_cast<std::uint8_t>(255 - k);
  if (!value) {
    std::fill(d.begin() + 1088, d.end(), 255);
    return d;
  }
  for (std::uint32_t s = 0; s < h; ++s)
    for (std::uint32_t x = 0; x < w; ++x) d[1088 + std::size_t{s} * w + x] = value(x, h - 1 - s);
  return d;
}

}  // namespace dnptest
