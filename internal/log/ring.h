// The in-memory record of the most recent log lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::log {

// A ring of recent lines bounded three ways: a fixed number of slots, a total
// byte budget over the texts held, and a cap per line. Appending a line past
// either bound forgets the oldest lines first. A line longer than the cap is
// kept cut on a UTF-8 boundary and ends with " [cut: N bytes omitted]", the
// whole at most line_cap bytes. Thread-safe.
class Ring {
 public:
  // Requires slots > 0 and 64 <= line_cap <= byte_budget.
  Ring(size_t slots, size_t byte_budget, size_t line_cap);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  void Append(std::string_view line);
  // Up to n of the most recent lines, oldest first; empty when n <= 0.
  std::vector<std::string> Recent(int n) const;
  void Clear();

  size_t Lines() const;
  size_t Bytes() const;

 private:
  void DropOldestLocked();

  const size_t byte_budget_;
  const size_t line_cap_;
  mutable std::mutex mu_;
  std::vector<std::string> slots_;
  size_t start_ = 0;  // oldest line held
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace tovra::log
