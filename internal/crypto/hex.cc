#include "internal/crypto/hex.h"

#include <cstdint>

#include <fmt/format.h>

namespace tovra::crypto {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      auto u = static_cast<unsigned char>(bad);
      if (u >= 0x20 && u < 0x7f) return Fail(Errorf("hex: invalid byte: U+{:04X} '{}'", u, bad));
      return Fail(Errorf("hex: invalid byte: U+{:04X}", u));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // An invalid character is reported before the odd length.
    char last = text.back();
    if (HexValue(last) < 0) {
      auto u = static_cast<unsigned char>(last);
      if (u >= 0x20 && u < 0x7f) return Fail(Errorf("hex: invalid byte: U+{:04X} '{}'", u, last));
      return Fail(Errorf("hex: invalid byte: U+{:04X}", u));
    }
    return Fail(Error("hex: odd length hex string"));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.append("==");
  } else if (left == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Positions in errors count the input as given, CR and LF included.
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  int pad = 0;
  std::size_t quantum_start = 0;
  auto illegal = [](std::size_t pos) { return Fail(Errorf("illegal base64 data at input byte {}", pos)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (have == 0) quantum_start = i;
    if (c == '=') {
      if (have < 2) return illegal(i);
      ++pad;
      ++have;
      if (have == 4) {
        if (pad == 2) {
          out.push_back(static_cast<char>(acc >> 4 & 0xff));
        } else {
          out.push_back(static_cast<char>(acc >> 10 & 0xff));
          out.push_back(static_cast<char>(acc >> 2 & 0xff));
        }
        // Nothing but line breaks may follow the padding.
        for (std::size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        }
        return out;
      }
      continue;
    }
    if (pad > 0) return illegal(i);
    int v = B64Value(c);
    if (v < 0) return illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++have;
    if (have == 4) {
      out.push_back(static_cast<char>(acc >> 16 & 0xff));
      out.push_back(static_cast<char>(acc >> 8 & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0) return illegal(quantum_start);
  return out;
}

}  // namespace tovra::crypto
