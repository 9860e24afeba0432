#include "internal/behavioral/hll.h"

#include <bit>
#include <cmath>

#include "internal/behavioral/byte_order.h"
#include "internal/behavioral/hash.h"

namespace tovra::behavioral {
namespace {
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kSparseLimit = HyperLogLog::kRegisters / 4;
}  // namespace

void HyperLogLog::Set(std::uint32_t index, std::uint8_t value) {
  if (!dense_.empty()) {
    if (value > dense_[index]) dense_[index] = value;
    return;
  }
  auto [it, added] = sparse_.emplace(index, value);
  if (!added && value > it->second) it->second = value;
  if (sparse_.size() > kSparseLimit) ToDense();
}

void HyperLogLog::ToDense() {
  dense_.assign(kRegisters, 0);
  for (const auto& [i, v] : sparse_) dense_[i] = v;
  sparse_.clear();
}

void HyperLogLog::Insert(std::string_view item) {
  const std::uint64_t h = Hash64(item);
  const auto index = static_cast<std::uint32_t>(h >> (64 - kPrecision));
  const std::uint64_t rest = (h << kPrecision) | (std::uint64_t{1} << (kPrecision - 1));
  Set(index, static_cast<std::uint8_t>(std::countl_zero(rest) + 1));
}

std::uint64_t HyperLogLog::Estimate() const {
  const double m = kRegisters;
  double sum = 0;
  std::uint32_t zeros = 0;
  if (dense_.empty()) {
    zeros = kRegisters - static_cast<std::uint32_t>(sparse_.size());
    sum = zeros;
    for (const auto& [i, v] : sparse_) sum += std::ldexp(1.0, -v);
  } else {
    for (std::uint8_t v : dense_) {
      sum += std::ldexp(1.0, -v);
      zeros += v == 0;
    }
  }
  const double alpha = 0.7213 / (1 + 1.079 / m);
  double e = alpha * m * m / sum;
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / zeros);
  return static_cast<std::uint64_t>(e + 0.5);
}

Status HyperLogLog::Merge(const HyperLogLog& other) {
  if (other.dense_.empty()) {
    for (const auto& [i, v] : other.sparse_) Set(i, v);
    return {};
  }
  if (dense_.empty()) ToDense();
  for (std::uint32_t i = 0; i < kRegisters; ++i) {
    if (other.dense_[i] > dense_[i]) dense_[i] = other.dense_[i];
  }
  return {};
}

std::string HyperLogLog::MarshalBinary() const {
  std::string out;
  out.push_back(static_cast<char>(kFormatVersion));
  out.push_back(static_cast<char>(kPrecision));
  out.push_back(0);
  out.push_back(dense_.empty() ? 1 : 0);
  if (dense_.empty()) {
    bytes::PutBE<std::uint32_t>(out, static_cast<std::uint32_t>(sparse_.size()));
    for (const auto& [i, v] : sparse_) {
      bytes::PutBE<std::uint16_t>(out, static_cast<std::uint16_t>(i));
      out.push_back(static_cast<char>(v));
    }
  } else {
    bytes::PutBE<std::uint32_t>(out, kRegisters);
    out.append(reinterpret_cast<const char*>(dense_.data()), dense_.size());
  }
  return out;
}

Result<HyperLogLog> HyperLogLog::UnmarshalBinary(std::string_view data) {
  if (data.size() < 8) return Fail("behavioral: HLL data too short");
  const unsigned char* p = bytes::U(data);
  if (p[0] != kFormatVersion) return Fail(fmt::format("behavioral: HLL format version {} is not supported", p[0]));
  if (p[1] != kPrecision) return Fail(fmt::format("behavioral: HLL precision {} is not {}", p[1], kPrecision));
  const auto n = bytes::GetBE<std::uint32_t>(p + 4);
  const std::size_t rest = data.size() - 8;
  HyperLogLog h;
  if (p[3] != 0) {
    if (n > kSparseLimit || rest != std::size_t{n} * 3) return Fail("behavioral: HLL sparse list does not match its count");
    for (std::uint32_t e = 0; e < n; ++e) {
      const auto index = bytes::GetBE<std::uint16_t>(p + 8 + 3 * e);
      const std::uint8_t v = p[8 + 3 * e + 2];
      if (index >= kRegisters || v > 64 - kPrecision + 1) return Fail("behavioral: HLL sparse entry out of range");
      h.sparse_[index] = v;
    }
    return h;
  }
  if (n != kRegisters || rest != kRegisters) return Fail("behavioral: HLL register count does not match");
  h.dense_.assign(p + 8, p + 8 + kRegisters);
  return h;
}

}  // namespace tovra::behavioral
