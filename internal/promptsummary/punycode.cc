#include "internal/promptsummary/punycode.h"

#include <cstdint>
#include <vector>

#include "internal/textfmt/utf8.h"

namespace tovra::promptsummary {
namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

char Digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint32_t Adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::string> PunycodeEncode(std::string_view utf8) {
  std::vector<std::uint32_t> in;
  while (!utf8.empty()) {
    const auto d = textfmt::DecodeRune(utf8);
    if (!d.valid) return std::nullopt;
    in.push_back(d.rune);
    utf8.remove_prefix(d.size);
  }
  std::string out;
  for (auto c : in) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (auto c : in) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (UINT32_MAX - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (auto c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(Digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(Digit(q));
      bias = Adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> HostToASCII(std::string_view host) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto dot = host.find('.', from);
    const std::string_view label = host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      out += label;
    } else {
      const auto p = PunycodeEncode(label);
      if (!p) return std::nullopt;
      out += "xn--" + *p;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    from = dot + 1;
  }
  return out;
}

}  // namespace tovra::promptsummary
