// What a tool call declares about itself: the shell command it will run and
// the file paths it names in well-known input fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::inferpaths {

struct Declared {
  std::vector<std::string> paths;
  std::string command;  // surrounding white space trimmed
};

// By exact tool name: "Bash" gives its "command" and no paths; "Edit",
// "Read", "Write" and "MultiEdit" give "file_path" (when not empty) then
// every entry of "file_paths" as written (keys matched as a record decoder
// does: exactly, else without regard to case). Any other tool is read by the
// shape of its input (DeclaredIntentByShape). An input that does not decode
// declares nothing.
Declared DeclaredIntent(std::string_view tool_name, std::string_view tool_input);

// The command under the first of "command", "cmd", "script",
// "shell_command" that holds a non-blank text; the absolute ("/"-rooted)
// texts under "file_path", "path", "filepath", "filename", "file",
// "target_file", "absolute_path", then the absolute texts of the lists
// "file_paths", "paths", "files"; each path once. Keys compare exactly.
Declared DeclaredIntentByShape(std::string_view tool_input);

}  // namespace tovra::inferpaths
