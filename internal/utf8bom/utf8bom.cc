#include "internal/utf8bom/utf8bom.h"

#include <cstdint>

namespace tovra::utf8bom {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool StartsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `whole` includes the 2-byte mark, for the length in the error.
Result<std::string> DecodeUtf16(std::string_view whole, bool big_endian, std::string_view name) {
  std::string_view body = whole.substr(2);
  if (body.size() % 2 != 0) {
    return Fail(Errorf("{} document has an odd byte length ({}): truncated or not UTF-16", name, whole.size()));
  }
  auto unit = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<uint8_t>(body[i]);
    auto b1 = static_cast<uint8_t>(body[i + 1]);
    return big_endian ? (uint32_t{b0} << 8 | b1) : (uint32_t{b1} << 8 | b0);
  };
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 2 < body.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

}  // namespace

Result<std::string> Decode(std::string_view bytes) {
  if (StartsWith(bytes, kUtf8Mark)) return std::string(bytes.substr(kUtf8Mark.size()));
  if (StartsWith(bytes, std::string_view("\xFF\xFE\x00\x00", 4))) {
    return Fail(WrapAs(Error(kErrUnsupportedEncoding),
                       fmt::format("{}: UTF-32LE byte order mark", kErrUnsupportedEncoding.text)));
  }
  if (StartsWith(bytes, std::string_view("\x00\x00\xFE\xFF", 4))) {
    return Fail(WrapAs(Error(kErrUnsupportedEncoding),
                       fmt::format("{}: UTF-32BE byte order mark", kErrUnsupportedEncoding.text)));
  }
  if (StartsWith(bytes, "\xFF\xFE")) return DecodeUtf16(bytes, false, "UTF-16LE");
  if (StartsWith(bytes, "\xFE\xFF")) return DecodeUtf16(bytes, true, "UTF-16BE");
  return std::string(bytes);
}

Status DecodeJSON(std::string_view bytes, const json::Fields& target) {
  auto text = Decode(bytes);
  if (!text) return Fail(text.error());
  auto doc = json::ParseOwned(std::move(*text));
  if (!doc) return Fail(doc.error());
  return target.Decode(doc->Root());
}

std::string_view Strip(std::string_view bytes) {
  if (StartsWith(bytes, kUtf8Mark)) bytes.remove_prefix(kUtf8Mark.size());
  return bytes;
}

}  // namespace tovra::utf8bom
