#include "internal/dashboard/token_file.h"

#include <fmt/format.h>

#include "internal/crypto/hex.h"
#include "internal/crypto/random.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"

namespace tovra::dashboard {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TokenFilePath(std::string_view data_dir) { return paths::Join({data_dir, kTokenFileName}); }

Result<std::string> ReadTokenFile(std::string_view path) {
  auto text = safeopen::ReadFileNoFollow(path, static_cast<int64_t>(kTokenFileCap));
  if (!text) return Fail(text.error());
  return std::string(TrimSpace(*text));
}

Result<std::string> NewHexToken() {
  auto raw = crypto::RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return crypto::HexEncode(raw->view());
}

Result<std::string> LoadOrCreateToken(std::string_view data_dir, std::ostream& err) {
  const std::string path = TokenFilePath(data_dir);
  if (auto have = ReadTokenFile(path); have && !have->empty()) return std::move(*have);
  auto token = NewHexToken();
  if (!token) return Fail(token.error());
  if (auto st = safewrite::WriteFileAtomicSync(path, *token + "\n", 0600); !st) {
    log::Warn("dashboard: writing the token file {} failed (the new token holds for this run only): {}", path,
              st.error());
  }
  err << fmt::format("Dashboard API token generated: {}\n", path);
  err.flush();
  return std::move(*token);
}

}  // namespace tovra::dashboard
