// The scope judge's work over a stand-in shell call, for warm caches while a
// frame is on its way (Judges::Prime). Nothing here is recorded, counted or
// logged: the tool input's check, the mapping of the call to records and
// their checks against an empty scope, all thrown away.
#include "internal/axrmap/toolmap.h"
#include "internal/hookverdict/pipeline.h"
#include "internal/hookverdict/shapes.h"

namespace tovra::hookverdict {
namespace {

// Programs, options, paths, a pipeline, a substitution and a host, as a
// typical agent line has them; relative paths under the root "/".
constexpr std::string_view kStandInInput =
    R"({"command":"cd src && grep -rn \"TODO\" . | head -5; rm -rf build/tmp; git status --short; )"
    R"(curl -s https://example.com/x -o \"$(mktemp)\"","description":"stand-in"})";

}  // namespace

void Pipeline::Prime() const {
  if (!opts_.scope) return;
  const InputFidelity in = CheckInputFidelity(kStandInInput);
  if (!in.object) return;
  const scope::Catalog* cat = opts_.scope->Catalog();
  const scope::Catalog::RootSet roots = CatalogRoots(cat);
  const scope::Scope empty;
  for (const axrmap::Mapped& m : axrmap::MapToolUse("Bash", in.object->Root(), "/", roots.home, roots.tmpdir)) {
    if (m.Unmapped() || m.ArgsOverBudget()) continue;
    (void)scope::Permits(empty, ScopeAction(cat, m));
  }
}

}  // namespace tovra::hookverdict
