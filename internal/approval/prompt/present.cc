#include "internal/approval/prompt/present.h"

#include <pwd.h>

#include <array>
#include <vector>

#include "internal/json/document.h"
#include "internal/outbound/url.h"
#include "internal/platform/build.h"

namespace tovra::approval::prompt {
namespace {

bool EmptyValue(const json::Value& v) {
  if (v.IsNull()) return true;
  if (v.IsBool()) return !v.Bool();
  if (v.IsString()) return v.String().empty();
  if (v.IsArray() || v.IsObject()) return v.size() == 0;
  return false;
}

}  // namespace

Target PresentTarget(std::string_view tool, std::string_view tool_input) {
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return {};
  const json::Value obj = doc->Root();
  static const std::vector<std::string_view> search = {"pattern", "path", "file_path", "url", "query"};
  static const std::vector<std::string_view> other = {"file_path", "notebook_path", "path", "url", "pattern", "query"};
  const auto& keys = (tool == "Glob" || tool == "Grep") ? search : other;
  std::string_view used;
  Target t;
  for (auto k : keys) {
    const auto v = obj.FindExact(k);
    if (v && v->IsString() && !v->String().empty()) {
      t.text = std::string(v->String());
      used = k;
      break;
    }
  }
  if (used.empty()) return {};
  t.only = true;
  for (const auto& m : obj.Members()) {
    if (m.key == used) continue;
    if (tool == "Read" && (m.key == "offset" || m.key == "limit")) continue;
    if (!EmptyValue(m.value)) {
      t.only = false;
      break;
    }
  }
  return t;
}

std::string PresentRequestHost(std::string_view tool_input) {
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return "";
  const auto v = doc->Root().FindExact("url");
  if (!v || !v->IsString() || v->String().empty()) return "";
  auto u = outbound::ParseURL(v->String());
  if (!u || !u->has_authority) return "";
  return u->Hostname();
}

std::string HomeOfUID(std::int64_t uid) {
  if (platform::build().is_windows || uid < 0) return "";
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) return "";
  return out->pw_dir;
}

}  // namespace tovra::approval::prompt
