// A JSON object of the health record assembled in any order and written with
// its keys in ascending byte order. Values are held as encoded JSON text;
// strings are written HTML-safe, and a value handed over as JSON text is
// checked and made HTML-safe on the way in (text that is not JSON is left
// out, so a faulty provider never spoils the record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/dashboard/health_types.h"

namespace tovra::dashboard {

class HealthObject {
 public:
  void Str(std::string_view key, std::string_view v);
  void Int(std::string_view key, std::int64_t v);
  void Uint(std::string_view key, std::uint64_t v);
  void Double(std::string_view key, double v);
  void Bool(std::string_view key, bool v);
  void Null(std::string_view key);
  void StrList(std::string_view key, const std::vector<std::string>& v);
  // UTC, RFC 3339, whole seconds.
  void Time(std::string_view key, SysTime t);
  void Obj(std::string_view key, const HealthObject& v) { members_[std::string(key)] = v.Text(); }
  // Encoded JSON from elsewhere; false (and nothing set) when it is not one
  // JSON value.
  bool Raw(std::string_view key, std::string_view json_text);
  // Already checked text (the output of this file's helpers).
  void Trusted(std::string_view key, std::string text) { members_[std::string(key)] = std::move(text); }
  template <class Map>
  void CountMap(std::string_view key, const Map& m);

  bool Has(std::string_view key) const { return members_.find(std::string(key)) != members_.end(); }
  bool empty() const { return members_.empty(); }
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// Encoded forms of the helpers above.
std::string JSONStr(std::string_view v);
std::string JSONStrList(const std::vector<std::string>& v);
std::optional<std::string> CheckedJSON(std::string_view json_text);

template <class Map>
void HealthObject::CountMap(std::string_view key, const Map& m) {
  HealthObject o;
  for (const auto& [k, v] : m) {
    if constexpr (std::is_signed_v<std::decay_t<decltype(v)>>) {
      o.Int(k, static_cast<std::int64_t>(v));
    } else {
      o.Uint(k, static_cast<std::uint64_t>(v));
    }
  }
  Obj(key, o);
}

}  // namespace tovra::dashboard
