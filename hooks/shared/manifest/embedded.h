// The agent manifests built into the program. Each app folder's build step
// turns its "manifest.json" into one EmbeddedFile, and a table generated from
// the list of app folders collects them, so adding an agent is adding a
// folder: no list in the code names the agents.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovra::apps {

struct EmbeddedFile {
  // Relative to the root of the built-in tree: "<app folder>/manifest.json".
  std::string_view path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data), size};
  }
};

// Every built-in file, in ascending order of the app folder's name.
std::span<const EmbeddedFile> BuiltinFiles();
// The built-in file of one app folder, or nullptr. Touches only that file,
// for a program that starts often and needs one manifest.
const EmbeddedFile* BuiltinFile(std::string_view folder);

}  // namespace tovra::apps
