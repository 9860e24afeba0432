#include "internal/inferpaths/declared.h"

#include <algorithm>
#include <array>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/textfmt/space.h"

namespace tovra::inferpaths {

namespace {

constexpr std::array<std::string_view, 4> kCommandKeys = {"command", "cmd", "script", "shell_command"};
constexpr std::array<std::string_view, 7> kPathKeys = {"file_path", "path",        "filepath",     "filename",
                                                       "file",      "target_file", "absolute_path"};
constexpr std::array<std::string_view, 3> kPathListKeys = {"file_paths", "paths", "files"};

bool NamesFileByTool(std::string_view tool_name) {
  return tool_name == "Edit" || tool_name == "Read" || tool_name == "Write" || tool_name == "MultiEdit";
}

void AddOnce(std::vector<std::string>& out, std::string_view p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
}

}  // namespace

Declared DeclaredIntent(std::string_view tool_name, std::string_view tool_input) {
  const bool bash = tool_name == "Bash";
  if (!bash && !NamesFileByTool(tool_name)) {
    Declared d = DeclaredIntentByShape(tool_input);
    d.command = std::string(textfmt::TrimSpace(d.command));
    return d;
  }
  Declared out;
  auto doc = json::Parse(tool_input);
  if (!doc) return out;
  std::string command;
  std::string file_path;
  std::vector<std::string> file_paths;
  json::Fields f("toolInput");
  if (bash) {
    f.String("command", &command);
  } else {
    f.String("file_path", &file_path).StringList("file_paths", &file_paths);
  }
  if (!f.Decode(doc->Root())) return out;
  if (bash) {
    out.command = std::string(textfmt::TrimSpace(command));
    return out;
  }
  if (!file_path.empty()) out.paths.push_back(std::move(file_path));
  for (std::string& p : file_paths) out.paths.push_back(std::move(p));
  return out;
}

Declared DeclaredIntentByShape(std::string_view tool_input) {
  Declared out;
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return out;
  const json::Value root = doc->Root();
  for (std::string_view key : kCommandKeys) {
    auto v = root.FindExact(key);
    if (v && v->IsString() && !textfmt::TrimSpace(v->String()).empty()) {
      out.command = std::string(v->String());
      break;
    }
  }
  for (std::string_view key : kPathKeys) {
    auto v = root.FindExact(key);
    if (v && v->IsString() && v->String().starts_with("/")) AddOnce(out.paths, v->String());
  }
  for (std::string_view key : kPathListKeys) {
    auto v = root.FindExact(key);
    if (!v || !v->IsArray()) continue;
    for (const json::Value e : v->Elements()) {
      if (e.IsString() && e.String().starts_with("/")) AddOnce(out.paths, e.String());
    }
  }
  return out;
}

}  // namespace tovra::inferpaths
