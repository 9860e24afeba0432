#include "internal/dashboard/query_params.h"

#include <charconv>

namespace tovra::dashboard {

std::string QueryValue(const Request& req, std::string_view name) {
  for (auto& [k, v] : req.QueryParams()) {
    if (k == name) return v;
  }
  return "";
}

std::int64_t QueryInt(const Request& req, std::string_view name) {
  std::string v = QueryValue(req, name);
  std::string_view s = v;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  if (s.empty() || s.front() == '+') return 0;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace tovra::dashboard
