// A test destination that records each write and can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/log/writer.h"

namespace tovra::log {

class CaptureWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(bytes);
    if (!fail_with_.empty()) return Fail(tovra::Error(fail_with_));
    return {};
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  std::string fail_with_;
};

}  // namespace tovra::log
