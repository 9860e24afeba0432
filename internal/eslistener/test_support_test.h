// Helpers shared by this package's tests: the drop counter and the process
// log, captured for one test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"

namespace tovra::eslistener {

class CapturedProcess {
 public:
  CapturedProcess() : counter_(std::make_shared<drops::Counter>(nullptr, std::chrono::hours(1))) {
    drops::ResetDefaultForTesting();
    drops::SetDefault(counter_);
    log::ResetForTesting();
    log::SetWriter(std::make_shared<Null>());
  }
  ~CapturedProcess() {
    drops::ResetDefaultForTesting();
    log::SetWriter(nullptr);
  }
  std::uint64_t Dropped(std::string_view layer, std::string_view reason) const {
    std::uint64_t n = 0;
    for (const auto& r : drops::DefaultDroppedByReason()) {
      if (r.layer == layer && r.reason == reason) n += r.count;
    }
    return n;
  }
  std::vector<std::string> Lines() const { return log::RecentLines(1000); }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct Null final : log::Writer {
    Status Write(std::string_view) override { return {}; }
  };
  std::shared_ptr<drops::Counter> counter_;
};

}  // namespace tovra::eslistener
