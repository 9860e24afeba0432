#include "pkg/hookwire/bound.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/textutil/cut.h"

namespace tovra::hookwire {

namespace {

const std::string& MarkerJSON() {
  static const std::string text = [] {
    std::string out;
    json::AppendString(&out, kTruncatedMarker, /*escape_html=*/true);
    return out;
  }();
  return text;
}

std::string EncodeString(std::string_view s) {
  std::string out;
  json::AppendString(&out, s, /*escape_html=*/true);
  return out;
}

// The JSON string of s's longest prefix (cut on a character boundary) that,
// with the marker appended, encodes to at most budget bytes.
std::optional<std::string> MarkedString(std::string_view s, std::int64_t budget) {
  auto enc = [&](std::int64_t k) {
    std::string t(s.substr(0, textutil::CutIndex(s, k)));
    t.append(kTruncatedMarker);
    return EncodeString(t);
  };
  if (static_cast<std::int64_t>(enc(0).size()) > budget) return std::nullopt;
  std::int64_t lo = 0;
  std::int64_t hi = static_cast<std::int64_t>(s.size());
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (static_cast<std::int64_t>(enc(mid).size()) > budget) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return enc(lo);
}

std::string CutToBudget(std::string_view raw, std::int64_t budget) {
  if (!raw.empty()) {
    if (auto m = MarkedString(raw, budget)) return *m;
  }
  return MarkerJSON();
}

// A map of raw values as the wire writes it: keys ascending,
// values compacted; nullopt when a value does not encode. A null map is "null".
std::optional<std::string> EncodeMembers(const std::map<std::string, std::string>& members, bool is_null) {
  if (is_null) return std::string("null");
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::int64_t EncodedRawSize(std::string_view raw) {
  json::Writer w;
  w.Raw(raw);
  auto text = w.Finish();
  return static_cast<std::int64_t>(text ? text->size() : raw.size());
}

}  // namespace

std::string DroppedToolInput() { return MarkerJSON(); }

BoundedToolInput BoundToolInput(std::string_view raw, std::int64_t budget) {
  BoundedToolInput out;
  if (static_cast<std::int64_t>(raw.size()) <= budget) {
    out.input = std::string(raw);
    return out;
  }
  auto doc = json::Parse(raw);
  if (!doc || !(doc->Root().IsObject() || doc->Root().IsNull())) {
    out.input = CutToBudget(raw, budget);
    out.replaced.push_back("(non-object tool_input)");
    return out;
  }
  const bool is_null = doc->Root().IsNull();
  std::map<std::string, std::string> members;
  for (const json::Member& m : doc->Root().Members()) members[std::string(m.key)] = std::string(m.value.Raw());

  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(members.size());
  for (const auto& [k, v] : members) order.emplace_back(k, v.size());
  std::ranges::sort(order, [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });

  auto first = EncodeMembers(members, is_null);
  std::int64_t size = first ? static_cast<std::int64_t>(first->size()) : std::numeric_limits<std::int64_t>::max();
  for (const auto& [key, unused] : order) {
    if (size <= budget) break;
    std::string& value = members[key];
    const std::int64_t len = EncodedRawSize(value);
    auto parsed = json::Parse(value);
    if (parsed && parsed->Root().IsString()) {
      const std::int64_t target = std::max<std::int64_t>(22, budget - (size - len));
      auto marked = MarkedString(parsed->Root().String(), target);
      if (marked && static_cast<std::int64_t>(marked->size()) < len) {
        size = size - len + static_cast<std::int64_t>(marked->size());
        value = std::move(*marked);
        out.shortened.push_back(key);
      }
    } else if (len > 22) {
      value = MarkerJSON();
      out.replaced.push_back(key);
      size = size - len + 22;
    }
  }

  auto encoded = EncodeMembers(members, is_null);
  const bool fits = encoded && static_cast<std::int64_t>(encoded->size()) <= budget;
  if (!fits) out.replaced.push_back("(key names exceed budget)");
  std::ranges::sort(out.shortened);
  std::ranges::sort(out.replaced);
  if (!fits) {
    out.input = encoded ? CutToBudget(*encoded, budget) : CutToBudget(raw, budget);
    return out;
  }
  out.input = std::move(*encoded);
  return out;
}

}  // namespace tovra::hookwire
