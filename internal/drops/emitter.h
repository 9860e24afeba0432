// Where flushed drop buckets go (in the daemon: the cloud event forwarder).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/drops/class.h"

namespace tovra::drops {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // One flushed bucket: count drops of (layer, reason, action_type, cls)
  // recorded between window_start and window_end. Called outside the
  // counter's lock, possibly from two threads at once; must not block and
  // cannot fail the counter.
  virtual void EmitDrop(std::string_view layer, std::string_view reason,
                        std::string_view action_type, Class cls, std::uint64_t count,
                        std::chrono::system_clock::time_point window_start,
                        std::chrono::system_clock::time_point window_end) = 0;
};

}  // namespace tovra::drops
