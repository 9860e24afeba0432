#include "internal/hookverdict/declared_paths.h"

#include "internal/paths/absolute.h"
#include "internal/paths/filepath.h"

namespace tovra::hookverdict {

std::vector<std::string> DeclaredPathsFor(const hookwire::Event& evt) {
  std::vector<std::string> out = evt.canonical_paths;
  for (std::string& p : out) {
    if (!p.empty() && !paths::IsAbs(p)) p = paths::MakeAbsolute(p, evt.cwd, evt.home);
  }
  return out;
}

}  // namespace tovra::hookverdict
