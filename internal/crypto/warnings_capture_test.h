// Test support: collects the key store's warnings for the life of the object.
#pragma once

#include <string>

#include "internal/crypto/warnings.h"

namespace tovra::crypto {

class WarningCapture {
 public:
  WarningCapture() {
    previous_ = SetWarningSink([this](std::string_view text) { text_.append(text); });
  }
  ~WarningCapture() { SetWarningSink(std::move(previous_)); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
  WarningSink previous_;
};

}  // namespace tovra::crypto
