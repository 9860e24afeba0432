// Small fixed-size summaries that learn from a stream without keeping it:
// count-min sketches of 4 x 256 and 4 x 64 saturating 16-bit counters, an
// exponentially weighted moving average, and a running mean and variance
// (Welford). Each has a fixed little-endian binary form. None locks: the
// fingerprint that owns them serialises every access.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::behavioral {

// Rows x Cols counters; Cols is 256 or 64, the column of row r the hash's
// byte r (its low 6 bits for 64 columns).
template <std::size_t Cols>
class BasicCountMin {
 public:
  static constexpr std::size_t kRows = 4;
  static constexpr std::size_t kBinarySize = kRows * Cols * 2;

  void Add(std::string_view key);
  std::uint16_t Count(std::string_view key) const;
  void Reset() { table_.fill(0); }
  void Merge(const BasicCountMin& other);
  std::string MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);

  std::uint16_t Cell(std::size_t row, std::size_t col) const { return table_[row * Cols + col]; }
  bool operator==(const BasicCountMin&) const = default;

 private:
  std::array<std::uint16_t, kRows * Cols> table_{};
};

using CountMinSketch = BasicCountMin<256>;
using CountMinSketch64 = BasicCountMin<64>;

struct EWMA {
  double value = 0;
  double alpha = 0;
  bool init = false;

  static constexpr std::size_t kBinarySize = 17;
  double Update(double x);
  std::string MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);
  bool operator==(const EWMA&) const = default;
};

struct WelfordStats {
  std::uint64_t count = 0;
  double mean = 0;
  double m2 = 0;
  double min = 0;
  double max = 0;

  static constexpr std::size_t kBinarySize = 40;
  void Update(double x);
  double Variance() const;  // population variance, 0 below two samples
  double StdDev() const;
  double ZScore(double x) const;
  std::string MarshalBinary() const;
  Status UnmarshalBinary(std::string_view data);
  bool operator==(const WelfordStats&) const = default;
};

// The statistics of the union of both sample sets.
WelfordStats CombineWelford(const WelfordStats& a, const WelfordStats& b);

}  // namespace tovra::behavioral
