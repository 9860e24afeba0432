#include "internal/dashboard/health_object.h"

#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::dashboard {

std::string JSONStr(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  json::AppendString(&out, v, /*escape_html=*/true);
  return out;
}

std::string JSONStrList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    json::AppendString(&out, v[i], /*escape_html=*/true);
  }
  out += ']';
  return out;
}

std::optional<std::string> CheckedJSON(std::string_view json_text) {
  json::Writer w;
  w.Raw(json_text);
  auto text = w.Finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

void HealthObject::Str(std::string_view key, std::string_view v) { members_[std::string(key)] = JSONStr(v); }

void HealthObject::Int(std::string_view key, std::int64_t v) { members_[std::string(key)] = std::to_string(v); }

void HealthObject::Uint(std::string_view key, std::uint64_t v) { members_[std::string(key)] = std::to_string(v); }

void HealthObject::Double(std::string_view key, double v) {
  json::Writer w;
  w.Double(v);
  auto text = w.Finish();
  members_[std::string(key)] = text ? std::move(*text) : std::string("null");
}

void HealthObject::Bool(std::string_view key, bool v) { members_[std::string(key)] = v ? "true" : "false"; }

void HealthObject::Null(std::string_view key) { members_[std::string(key)] = "null"; }

void HealthObject::StrList(std::string_view key, const std::vector<std::string>& v) {
  members_[std::string(key)] = JSONStrList(v);
}

void HealthObject::Time(std::string_view key, SysTime t) { Str(key, textfmt::FormatRFC3339(t)); }

bool HealthObject::Raw(std::string_view key, std::string_view json_text) {
  auto checked = CheckedJSON(json_text);
  if (!checked) return false;
  members_[std::string(key)] = std::move(*checked);
  return true;
}

std::string HealthObject::Text() const {
  std::size_t n = 2;
  for (const auto& [k, v] : members_) n += k.size() + v.size() + 4;
  std::string out;
  out.reserve(n);
  out += '{';
  bool first = true;
  for (const auto& [k, v] : members_) {
    if (!first) out += ',';
    first = false;
    json::AppendString(&out, k, /*escape_html=*/true);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

}  // namespace tovra::dashboard
