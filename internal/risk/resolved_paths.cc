#include "internal/risk/resolved_paths.h"

#include <array>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "internal/json/writer.h"
#include "internal/paths/filepath.h"

namespace tovra::risk {
namespace {

constexpr int kMaxWalkDepth = 6;
constexpr int kMaxDescendDepth = 5;

constexpr std::array<std::string_view, 9> kPathKeys = {
    "file_path", "path", "filepath", "filename", "file", "notebook_path", "source", "destination", "target"};

bool IsPathKey(std::string_view key) {
  for (auto k : kPathKeys) {
    if (key == k) return true;
    if (key.size() == k.size() + 1 && key.starts_with(k) && key.back() == 's') return true;
  }
  return false;
}

using PathFn = std::function<void(std::string_view, int)>;

void Descend(const json::Value& v, const PathFn& fn, int depth);

void CollectStrings(const json::Value& v, const PathFn& fn, int depth) {
  if (v.IsString()) {
    fn(v.String(), depth);
  } else if (v.IsArray()) {
    for (auto e : v.Elements()) CollectStrings(e, fn, depth + 1);
  } else {
    Descend(v, fn, depth);
  }
}

void Descend(const json::Value& v, const PathFn& fn, int depth) {
  if (depth > kMaxDescendDepth) return;
  if (v.IsObject()) {
    WalkPathValues(v, fn, depth + 1);
  } else if (v.IsArray()) {
    for (auto e : v.Elements()) Descend(e, fn, depth + 1);
  }
}

// Every symbolic link followed; the path must exist.
bool Resolve(std::string_view path, std::string* out) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return false;
  *out = resolved.string();
  return true;
}

// The members as a map (the last of duplicate keys wins) encoded sorted,
// compact and HTML-safe.
Result<std::string> EncodeSorted(const std::map<std::string, std::string>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, raw] : members) {
    w.Key(k);
    w.Raw(raw);
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace

void WalkPathValues(const json::Value& object, const PathFn& fn, int depth) {
  if (depth > kMaxWalkDepth || !object.IsObject()) return;
  for (auto m : object.Members()) {
    if (IsPathKey(m.key)) {
      CollectStrings(m.value, fn, depth);
    } else {
      Descend(m.value, fn, depth);
    }
  }
}

bool SameResolvedPath(std::string_view path, std::string_view resolved) {
  std::string p = paths::Clean(path);
  std::string r = paths::Clean(resolved);
  if (p == r) return true;
  // A relative path resolves to an absolute one: compare against the path
  // as the working folder makes it.
  if (!paths::IsAbs(p)) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec && paths::Clean(cwd.string() + "/" + p) == r) return true;
  }
  constexpr std::string_view kPrivate = "/private";
  return r.starts_with(kPrivate) && std::string_view(r).substr(kPrivate.size()) == p;
}

std::string AugmentArgsWithResolvedPaths(std::string_view args) {
  std::string unchanged(args);
  if (args.empty() || args.size() > kMaxPathArgsBytes) return unchanged;
  auto doc = json::Parse(args);
  if (!doc || !doc->Root().IsObject()) return unchanged;
  json::Value root = doc->Root();
  if (root.FindExact(kResolvedPathsKey)) return unchanged;

  std::vector<std::string> found;
  WalkPathValues(root, [&](std::string_view p, int) {
    if (p.empty()) return;
    std::string r;
    if (!Resolve(p, &r) || SameResolvedPath(p, r)) return;
    for (const auto& f : found) {
      if (f == r) return;
    }
    found.push_back(std::move(r));
  });
  if (found.empty()) return unchanged;

  json::Writer list;
  list.BeginArray();
  for (const auto& f : found) list.String(f);
  list.EndArray();
  auto list_text = list.Finish();
  if (!list_text) return unchanged;

  std::map<std::string, std::string> members;
  for (auto m : root.Members()) members[std::string(m.key)] = std::string(m.value.Raw());
  members[std::string(kResolvedPathsKey)] = *list_text;
  auto out = EncodeSorted(members);
  return out ? *out : unchanged;
}

std::string StripResolvedPaths(std::string_view args) {
  if (args.empty()) return "{}";
  auto doc = json::Parse(args);
  if (!doc || !doc->Root().IsObject()) return "{}";
  json::Value root = doc->Root();
  if (!root.FindExact(kResolvedPathsKey)) return std::string(args);
  std::map<std::string, std::string> members;
  for (auto m : root.Members()) {
    if (m.key != kResolvedPathsKey) members[std::string(m.key)] = std::string(m.value.Raw());
  }
  auto out = EncodeSorted(members);
  return out ? *out : "{}";
}

}  // namespace tovra::risk
