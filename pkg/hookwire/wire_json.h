// Encoding and decoding helpers shared by the wire records of this package.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"

namespace tovra::hookwire::wire {

void StringList(json::Writer& w, std::string_view key, const std::vector<std::string>& v,
                json::Omit omit);

// The wire text of a time (RFC 3339, up to nine fraction digits), as peers
// read and write it; nullopt is the zero time, 0001-01-01T00:00:00Z.
std::string TimeText(const std::optional<std::chrono::system_clock::time_point>& t);
// Decodes a time member: null leaves *out, a non-string or an unparsable
// text fails, the zero time reads as nullopt.
Status DecodeTime(const json::Value& v, const std::string& path,
                  std::optional<std::chrono::system_clock::time_point>* out);

// A list of records: null empties it; each element decoded into a fresh value.
template <class T>
json::Fields::Setter RecordList(std::vector<T>* out, std::string_view type_name,
                                std::function<Status(const json::Value&, const std::string&, T*)> one) {
  return [out, type_name, one](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, type_name));
    std::vector<T> items;
    items.reserve(v.size());
    Status first;
    for (const json::Value& e : v.Elements()) {
      if (auto st = one(e, path, &items.emplace_back()); !st && first) first = st;
    }
    *out = std::move(items);
    return first;
  };
}

// An optional record: null resets it; an object fills a fresh (or the
// present) value.
template <class T>
json::Fields::Setter OptRecord(std::optional<T>* out, std::string_view type_name,
                               std::function<Status(const json::Value&, const std::string&, T*)> one) {
  return [out, type_name, one](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    if (!v.IsObject()) return Fail(json::MismatchError(v, path, type_name));
    if (!out->has_value()) out->emplace();
    return one(v, path, &**out);
  };
}

// Parses the body and decodes its root with decode.
Status Unmarshal(std::string_view body, const std::function<Status(const json::Value&)>& decode);

}  // namespace tovra::hookwire::wire
