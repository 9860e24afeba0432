// Test support: a drop counter installed process-wide for one test, and the
// count of one reason. Test code only.
#pragma once

#include <memory>
#include <string_view>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"

namespace tovra::divergence::testing {

class DropProbe {
 public:
  DropProbe() : counter_(std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1))) {
    drops::SetDefault(counter_);
  }
  ~DropProbe() { drops::ResetDefaultForTesting(); }
  std::uint64_t Count(std::string_view layer, std::string_view reason) const {
    std::uint64_t n = 0;
    for (const drops::ReasonCount& r : counter_->DroppedByReason()) {
      if (r.layer == layer && r.reason == reason) n += r.count;
    }
    return n;
  }

 private:
  std::shared_ptr<drops::Counter> counter_;
};

}  // namespace tovra::divergence::testing
