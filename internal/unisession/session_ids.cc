#include "internal/unisession/session_ids.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/ids/name_uuid.h"

namespace tovra::unisession {
namespace {

// Digits only, no leading zero unless the number is 0, and in range.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string CloudSessionUUID(std::string_view name) {
  std::string input;
  input.reserve(name.size() + 1);
  input.push_back('/');
  input.append(name);
  return ids::NameUUIDv5(ids::kNamespaceOID, input);
}

std::string LocalSessionID(std::int64_t root_pid, std::int64_t start_us) {
  return fmt::format("{}-{}", root_pid, start_us);
}

std::optional<LocalIDParts> ParseLocalSessionID(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> pid = ParseDecimal(id.substr(0, dash));
  if (!pid || *pid < 1) return std::nullopt;
  std::string_view start = id.substr(dash + 1);
  bool negative = false;
  if (!start.empty() && start.front() == '-') {
    negative = true;
    start.remove_prefix(1);
  }
  std::optional<std::int64_t> us = ParseDecimal(start);
  if (!us || (negative && *us == 0)) return std::nullopt;
  return LocalIDParts{*pid, negative ? -*us : *us};
}

}  // namespace tovra::unisession
