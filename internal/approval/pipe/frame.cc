#include "internal/approval/pipe/frame.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tovra::approval::pipe {

Result<std::string> EncodeFrame(std::string_view body, std::size_t limit, const Sentinel& bad) {
  if (body.size() > limit) {
    return Fail(WrapAs(Error(bad), fmt::format("{}: {} bytes over {}", bad.text, body.size(), limit)));
  }
  std::string out;
  out.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

Status WriteFrame(hookwire::ByteWriter& w, std::string_view body, std::size_t limit, const Sentinel& bad) {
  auto frame = EncodeFrame(body, limit, bad);
  if (!frame) return Fail(frame.error());
  return w.Write(*frame);
}

Result<std::string> ReadFrame(hookwire::ByteReader& r, std::size_t limit, const Sentinel& bad) {
  std::array<char, 4> head{};
  if (auto st = hookwire::ReadFull(r, head); !st) return Fail(st.error());
  const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(head[3]));
  if (n == 0 || n > limit) return Fail(WrapAs(Error(bad), fmt::format("{}: length {}", bad.text, n)));
  std::string body(n, '\0');
  if (auto st = hookwire::ReadFull(r, body); !st) return Fail(st.error());
  return body;
}

Status WriteAdminFrame(hookwire::ByteWriter& w, std::string_view body) {
  return WriteFrame(w, body, kAdminMax, kErrBadAdminFrame);
}

Result<std::string> ReadAdminFrame(hookwire::ByteReader& r) { return ReadFrame(r, kAdminMax, kErrBadAdminFrame); }

}  // namespace tovra::approval::pipe
