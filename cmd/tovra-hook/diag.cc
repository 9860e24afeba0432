#include "cmd/tovra-hook/diag.h"

#include "cmd/tovra-hook/sanitize.h"
#include "internal/textutil/cut.h"

namespace tovra::hook {

namespace {
constexpr std::size_t kDiagLineCap = 8192;
constexpr std::size_t kDiagShownCap = 2048;
}  // namespace

void DiagBuffer::Add(std::string line) {
  if (line.size() > kDiagLineCap) {
    line.resize(textutil::CutIndex(line, kDiagLineCap));
    line.append(kSanitizeTruncated);
  }
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> DiagBuffer::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

void DiagBuffer::Flush(Io& io) {
  for (const std::string& line : Take()) {
    io.WriteErr("tovra-hook: " + SanitizeUntrusted(line, kDiagShownCap) + "\n");
  }
}

}  // namespace tovra::hook
