#include "internal/platformops/pac_url.h"

#include "internal/paths/filepath.h"

namespace tovra::platformops {

Result<std::string> PACFileURL(std::string_view path) {
  if (path.empty()) return Fail("empty PAC file path");
  auto abs = paths::Abs(path);
  if (!abs) return Fail(abs.error());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : *abs) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xf]);
    }
  }
  return url;
}

}  // namespace tovra::platformops
