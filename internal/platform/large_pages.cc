#include "internal/platform/large_pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace tovra::platform {

Status CollapseFileRange(int fd, std::uint64_t offset) {
  if (offset % kLargePage != 0) return Fail(Error(fmt::format("collapse: offset {} is not large-page aligned", offset)));
  // The kernel collapses whole large pages of the mapping: reserve twice the
  // size and map the range at the large-page boundary inside it.
  void* reserve = ::mmap(nullptr, 2 * kLargePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserve == MAP_FAILED) return Fail(Error::FromErrno(errno, "collapse: reserve"));
  const auto base = reinterpret_cast<std::uintptr_t>(reserve);
  const std::uintptr_t aligned = (base + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
  Status st;
  void* at = ::mmap(reinterpret_cast<void*>(aligned), kLargePage, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd,
                    static_cast<off_t>(offset));
  if (at == MAP_FAILED) {
    st = Fail(Error::FromErrno(errno, "collapse: map"));
  } else if (::madvise(at, kLargePage, MADV_COLLAPSE) != 0) {
    st = Fail(Error::FromErrno(errno, "collapse"));
  }
  (void)::munmap(reserve, 2 * kLargePage);
  return st;
}

}  // namespace tovra::platform
