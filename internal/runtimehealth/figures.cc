#include "internal/runtimehealth/figures.h"

#include <malloc.h>

#include <charconv>
#include <string>

#include "internal/safeopen/safeopen.h"

namespace tovra::runtimehealth {
namespace {

constexpr std::string_view kProcStatus = "/proc/self/status";
constexpr int64_t kProcStatusCap = 64 << 10;

// The unsigned number after "<key>:" and blanks, with its unit word if any.
std::optional<uint64_t> FieldValue(std::string_view line, std::string_view key, std::string_view* unit) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return std::nullopt;
  std::string_view rest = line.substr(key.size() + 1);
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  std::string_view tail = rest.substr(static_cast<size_t>(end - rest.data()));
  size_t u = tail.find_first_not_of(" \t");
  *unit = u == std::string_view::npos ? std::string_view() : tail.substr(u);
  return v;
}

// A running process has always allocated something; all-zero statistics come
// from an allocator that replaced glibc's and does not fill them (sanitiser
// and other interposed allocators), so they are not figures.
bool AllocatorReports(const struct mallinfo2& mi) { return mi.arena != 0 || mi.hblkhd != 0; }

}  // namespace

void ParseProcStatus(std::string_view text, MemoryFigures* figures) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view unit;
    if (auto kb = FieldValue(line, "VmRSS", &unit)) {
      // The kernel writes this one in kB (KiB); anything else is not trusted.
      if (unit == "kB" && *kb <= UINT64_MAX / 1024) figures->sys_bytes = *kb * 1024;
    } else if (auto n = FieldValue(line, "Threads", &unit)) {
      if (unit.empty()) figures->num_threads = *n;
    }
  }
}

MemoryFigures ReadMemoryFigures() {
  MemoryFigures f;
  struct mallinfo2 mi = ::mallinfo2();
  if (AllocatorReports(mi)) {
    f.heap_objects_bytes = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
    f.heap_unused_bytes = static_cast<uint64_t>(mi.fordblks);
  }
  if (auto text = safeopen::ReadFile(kProcStatus, kProcStatusCap)) ParseProcStatus(*text, &f);
  return f;
}

uint64_t HeapInuseBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  if (!AllocatorReports(mi)) return 0;
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd) + static_cast<uint64_t>(mi.fordblks);
}

}  // namespace tovra::runtimehealth
