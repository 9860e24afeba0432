#include "internal/config/rotate.h"

#include <fmt/format.h>

#include "internal/config/edit.h"
#include "internal/config/edit_file.h"
#include "internal/log/log.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::config {

Result<std::string> RotatedConfig(std::string_view bytes, std::string_view token, bool missing,
                                  std::string_view api_url) {
  return EditFirstDocument(bytes, [&](TopMapping& m) -> Status {
    m.SetTopLevelString("token", token);
    if (missing && !api_url.empty()) m.SetTopLevelString("api_url", api_url);
    return {};
  });
}

Status RotateToken(const std::string& path, std::string_view token, std::string_view api_url) {
  if (token.empty()) return {};
  bool created = false;
  ReadFunc read = [&]() -> Result<FileContent> {
    Result<std::string> bytes = safeopen::ReadFileNoFollow(path, kRotateReadCap);
    if (bytes) return FileContent{std::move(*bytes), false};
    if (IsNotExist(bytes.error())) return FileContent{"", true};
    return Fail(WrapAs(bytes.error(), fmt::format("read config {}: {}", path, bytes.error().Text())));
  };
  TransformFunc transform = [&](std::string_view bytes, bool missing) -> Result<std::string> {
    created = missing;
    Result<std::string> out = RotatedConfig(bytes, token, missing, api_url);
    if (!out) return Fail(WrapAs(out.error(), fmt::format("parse config {}: {}", path, out.error().Text())));
    return out;
  };
  if (auto st = EditFile(path, read, transform, 0600); !st) return st;
  if (created) {
    log::Info("config token rotated: created {} (no config file existed; MDM install path)", path);
  } else {
    log::Info("config token rotated: {}", path);
  }
  return {};
}

}  // namespace tovra::config
