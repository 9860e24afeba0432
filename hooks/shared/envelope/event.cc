#include "hooks/shared/envelope/event.h"

#include <climits>
#include <cstdlib>

#include "internal/json/document.h"

namespace tovra::envelope {

Event New(std::string_view platform, std::int64_t parent_pid, std::int64_t self_pid, std::string_view pid_scope,
          std::chrono::system_clock::time_point now) {
  Event e;
  e.version = "1";
  e.decision = "allow";
  e.platform = std::string(platform);
  e.parent_pid = parent_pid;
  e.self_pid = self_pid;
  e.pid_scope = std::string(pid_scope);
  e.ts = now;
  return e;
}

std::string SafeToolName(std::string_view name) {
  if (ReservedNamespace(name)) return "MCP:" + std::string(name);
  return std::string(name);
}

std::string ValidJSONOrNil(std::string_view bytes) {
  if (bytes.empty() || !json::Valid(bytes)) return {};
  return std::string(bytes);
}

std::string ResolvePath(const std::string& path) {
  if (path.empty()) return path;
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out(r);
  std::free(r);
  return out;
}

std::vector<std::string> Canonicalize(const std::string& path) {
  if (path.empty()) return {};
  return {ResolvePath(path)};
}

std::string UnwrapJSONString(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto doc = json::Parse(bytes);
  if (!doc) return {};
  if (!doc->Root().IsString()) return std::string(bytes);
  std::string inner(doc->Root().String());
  if (inner.empty() || !json::Valid(inner)) return {};
  return inner;
}

bool IsJSONObject(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i >= bytes.size() || bytes[i] != '{') return false;
  auto doc = json::Parse(bytes);
  return doc && doc->Root().IsObject();
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tovra::envelope
