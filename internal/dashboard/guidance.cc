#include "internal/dashboard/guidance.h"

#include "internal/json/document.h"

namespace tovra::dashboard {
namespace {

bool HasGuidanceKey(const json::Value& v) {
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if (IsGuidanceKey(m.key) || HasGuidanceKey(m.value)) return true;
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Elements()) {
      if (HasGuidanceKey(e)) return true;
    }
  }
  return false;
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

bool IsGuidanceKey(std::string_view key) {
  static constexpr std::string_view kWord = "guidance";
  if (key.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= key.size(); ++i) {
    bool hit = true;
    for (std::size_t j = 0; j < kWord.size() && hit; ++j) {
      char c = key[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      hit = c == kWord[j];
    }
    if (hit) return true;
  }
  return false;
}

std::string GuidanceInRequest(const Request& req) {
  for (const auto& [name, value] : req.QueryParams()) {
    if (IsGuidanceKey(name)) return std::string(kGuidanceRefused);
  }
  auto body = req.ReadBody(kDenyBodyCap);
  if (!body) return std::string(kDenyBodyUnreadable);
  if (OnlySpace(*body)) return "";
  auto doc = json::Parse(*body);
  if (!doc || !doc->Root().IsObject()) return std::string(kDenyBodyNotObject);
  if (HasGuidanceKey(doc->Root())) return std::string(kGuidanceRefused);
  return "";
}

}  // namespace tovra::dashboard
