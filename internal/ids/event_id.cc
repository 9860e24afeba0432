#include "internal/ids/event_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/ids/name_uuid.h"

namespace tovra::ids {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Fills buf from the kernel's secure source; false (errno set) on failure.
bool ReadRandom(std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t n = getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The last (millisecond, sub-millisecond sequence) handed out. The 12-bit
// sequence starts at the fraction of the millisecond and is stepped when the
// clock has not advanced, carrying into the millisecond on overflow, so the
// identifiers of this process strictly increase.
struct V7State {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint32_t last_seq = 0;
};

V7State& State() {
  static V7State state;
  return state;
}

bool NewV7(Bytes& b) {
  if (!ReadRandom(b.data(), b.size())) return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::uint64_t ms = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000000 : 0;
  std::uint32_t seq = ns > 0 ? static_cast<std::uint32_t>(
                                   (static_cast<std::uint64_t>(ns) % 1000000) * 4096 / 1000000)
                             : 0;
  {
    V7State& st = State();
    std::lock_guard lock(st.mu);
    if (ms < st.last_ms || (ms == st.last_ms && seq <= st.last_seq)) {
      ms = st.last_ms;
      seq = st.last_seq + 1;
      if (seq > 0xFFF) {
        seq = 0;
        ++ms;
      }
    }
    st.last_ms = ms;
    st.last_seq = seq;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<std::uint8_t>(seq & 0xFF);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return true;
}

bool NewV4(Bytes& b) {
  if (!ReadRandom(b.data(), b.size())) return false;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return true;
}

}  // namespace

std::string NewEventID() {
  Bytes b{};
  if (NewV7(b) || NewV4(b)) return FormatUUID(b);
  std::fprintf(stderr, "ids: random source: %s\n", std::strerror(errno));
  std::abort();
}

}  // namespace tovra::ids
