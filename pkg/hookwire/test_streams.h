// In-memory streams for the tests of this package.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/hookwire/stream.h"

namespace tovra::hookwire::testing {

// Hands out its bytes at most `chunk` at a time, then end of stream (or
// `fail_with` once the bytes are gone).
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 1 << 30) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_with) return Fail(*fail_with);
      return std::size_t{0};
    }
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }
  std::optional<Error> fail_with;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Keeps every write; fails the write numbered fail_at (0-based) when set.
class StringWriter : public ByteWriter {
 public:
  Status Write(std::span<const char> buf) override {
    if (fail_at && writes.size() == *fail_at) return Fail("boom");
    writes.emplace_back(buf.data(), buf.size());
    return {};
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  std::optional<std::size_t> fail_at;
};

}  // namespace tovra::hookwire::testing
