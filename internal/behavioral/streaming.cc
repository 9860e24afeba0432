#include "internal/behavioral/streaming.h"

#include <algorithm>
#include <cmath>

#include "internal/behavioral/byte_order.h"
#include "internal/behavioral/hash.h"

namespace tovra::behavioral {

namespace {
constexpr std::uint16_t kSat = 65535;
}

template <std::size_t Cols>
void BasicCountMin<Cols>::Add(std::string_view key) {
  const std::uint64_t h = Hash64(key);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::uint16_t& c = table_[r * Cols + ((h >> (8 * r)) & (Cols - 1))];
    if (c != kSat) ++c;
  }
}

template <std::size_t Cols>
std::uint16_t BasicCountMin<Cols>::Count(std::string_view key) const {
  const std::uint64_t h = Hash64(key);
  std::uint16_t m = kSat;
  for (std::size_t r = 0; r < kRows; ++r) m = std::min(m, table_[r * Cols + ((h >> (8 * r)) & (Cols - 1))]);
  return m;
}

template <std::size_t Cols>
void BasicCountMin<Cols>::Merge(const BasicCountMin& other) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    table_[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{table_[i]} + other.table_[i], kSat));
  }
}

template <std::size_t Cols>
std::string BasicCountMin<Cols>::MarshalBinary() const {
  std::string out;
  out.reserve(kBinarySize);
  for (std::uint16_t c : table_) bytes::PutLE(out, c);
  return out;
}

template <std::size_t Cols>
Status BasicCountMin<Cols>::UnmarshalBinary(std::string_view data) {
  if (data.size() < kBinarySize) {
    return Fail(Cols == 256 ? "behavioral: CMS data too short" : "behavioral: CMS64 data too short");
  }
  const unsigned char* p = bytes::U(data);
  for (std::size_t i = 0; i < table_.size(); ++i) table_[i] = bytes::GetLE<std::uint16_t>(p + 2 * i);
  return {};
}

template class BasicCountMin<256>;
template class BasicCountMin<64>;

double EWMA::Update(double x) {
  if (!init) {
    value = x;
    init = true;
  } else {
    value = alpha * x + (1 - alpha) * value;
  }
  return value;
}

std::string EWMA::MarshalBinary() const {
  std::string out;
  out.reserve(kBinarySize);
  bytes::PutF64(out, value);
  bytes::PutF64(out, alpha);
  out.push_back(init ? 1 : 0);
  return out;
}

Status EWMA::UnmarshalBinary(std::string_view data) {
  if (data.size() < kBinarySize) return Fail("behavioral: EWMA data too short");
  const unsigned char* p = bytes::U(data);
  value = bytes::GetF64(p);
  alpha = bytes::GetF64(p + 8);
  init = p[16] != 0;
  return {};
}

void WelfordStats::Update(double x) {
  ++count;
  if (count == 1) {
    min = x;
    max = x;
  } else {
    if (x < min) min = x;
    if (x > max) max = x;
  }
  const double d = x - mean;
  mean += d / static_cast<double>(count);
  m2 += d * (x - mean);
}

double WelfordStats::Variance() const { return count < 2 ? 0 : m2 / static_cast<double>(count); }

double WelfordStats::StdDev() const { return count < 2 ? 0 : std::sqrt(Variance()); }

double WelfordStats::ZScore(double x) const {
  const double s = StdDev();
  if (s == 0) return 0;
  return (x - mean) / s;
}

std::string WelfordStats::MarshalBinary() const {
  std::string out;
  out.reserve(kBinarySize);
  bytes::PutLE(out, count);
  bytes::PutF64(out, mean);
  bytes::PutF64(out, m2);
  bytes::PutF64(out, min);
  bytes::PutF64(out, max);
  return out;
}

Status WelfordStats::UnmarshalBinary(std::string_view data) {
  if (data.size() < kBinarySize) return Fail("behavioral: WelfordStats data too short");
  const unsigned char* p = bytes::U(data);
  count = bytes::GetLE<std::uint64_t>(p);
  mean = bytes::GetF64(p + 8);
  m2 = bytes::GetF64(p + 16);
  min = bytes::GetF64(p + 24);
  max = bytes::GetF64(p + 32);
  return {};
}

WelfordStats CombineWelford(const WelfordStats& a, const WelfordStats& b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const double n = static_cast<double>(a.count + b.count);
  const double d = b.mean - a.mean;
  WelfordStats r;
  r.count = a.count + b.count;
  r.mean = a.mean + d * static_cast<double>(b.count) / n;
  r.m2 = a.m2 + b.m2 + d * d * static_cast<double>(a.count) * static_cast<double>(b.count) / n;
  r.min = std::min(a.min, b.min);
  r.max = std::max(a.max, b.max);
  return r;
}

}  // namespace tovra::behavioral
