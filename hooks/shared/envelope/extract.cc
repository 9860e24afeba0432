#include "hooks/shared/envelope/extract.h"

#include <algorithm>

#include "hooks/shared/envelope/event.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/textfmt/space.h"

namespace tovra::envelope {

namespace {

void AddPath(std::vector<std::string>& out, const std::string& path) {
  std::string r = ResolvePath(path);
  if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
}

}  // namespace

Intent Extract(std::string_view tool_name, std::string_view tool_input,
               const std::map<std::string, std::string>& extractors) {
  if (tool_input.empty()) return {};
  auto doc = json::Parse(tool_input);
  if (!doc) return {};
  std::string which = "shape";
  if (auto it = extractors.find(std::string(tool_name)); it != extractors.end()) {
    which = it->second;
  } else if (auto star = extractors.find("*"); star != extractors.end()) {
    which = star->second;
  }
  if (which == "none") return {};
  if (which == "paths") {
    std::string file_path;
    std::vector<std::string> file_paths;
    json::Fields f("pathsInput");
    f.String("file_path", &file_path).StringList("file_paths", &file_paths);
    if (!f.Decode(doc->Root())) return {};
    Intent out;
    if (!file_path.empty()) AddPath(out.paths, file_path);
    for (const std::string& p : file_paths) {
      if (!p.empty()) AddPath(out.paths, p);
    }
    return out;
  }
  if (which == "command") {
    std::string command;
    json::Fields f("commandInput");
    f.String("command", &command);
    if (!f.Decode(doc->Root())) return {};
    return {{}, std::string(textfmt::TrimSpace(command))};
  }
  return ExtractByShape(tool_input);
}

Intent ExtractByShape(std::string_view tool_input) {
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return {};
  const json::Value root = doc->Root();
  Intent out;
  for (std::string_view key : {"command", "cmd", "script", "command_line", "commandLine", "shell_command",
                               "shellCommand"}) {
    auto v = root.FindExact(key);
    if (!v || !v->IsString()) continue;
    const std::string_view t = textfmt::TrimSpace(v->String());
    if (t.empty()) continue;
    out.command = std::string(t);
    break;
  }
  for (std::string_view key : {"file_path", "filePath", "path", "filepath", "filename", "fileName", "file",
                               "target_file", "targetFile", "absolute_path", "absolutePath"}) {
    auto v = root.FindExact(key);
    if (!v || !v->IsString()) continue;
    const std::string_view s = v->String();
    if (s.empty() || s.front() != '/') continue;
    AddPath(out.paths, std::string(s));
  }
  for (std::string_view key : {"file_paths", "filePaths", "paths", "files"}) {
    auto v = root.FindExact(key);
    if (!v || !v->IsArray()) continue;
    for (const json::Value el : v->Elements()) {
      if (!el.IsString()) continue;
      const std::string_view s = el.String();
      if (s.empty() || s.front() != '/') continue;
      AddPath(out.paths, std::string(s));
    }
  }
  return out;
}

}  // namespace tovra::envelope
