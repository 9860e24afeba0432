// Script rules: an interpreter process ("node") recognised as an agent by the
// script it runs, when that script's real path lies in the agent package's
// folder under a node_modules tree. Resolving links may hang (network file
// systems), so it goes through a ScriptResolver: bounded workers, a deadline
// per path, joined requests and a short cache.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/procscan/resolver.h"
#include "internal/procscan/signatures.h"
#include "internal/task/context.h"

namespace tovra::procscan {

struct ScriptRuntime {
  std::vector<std::string_view> images;  // interpreter executable base names
  // The script path the interpreter will run, empty when none.
  std::function<std::string(const std::vector<std::string>& argv)> operand;
};

// The runtime named key ("node"), or null.
const ScriptRuntime* FindScriptRuntime(std::string_view key);

struct ScriptMatch {
  std::string platform;
  std::string script;       // the resolved real path of the script
  std::string package_dir;  // up to and including node_modules/<package>
};

// The script node will run for argv (argv[0] is the interpreter): the
// element after "--", else the first element not starting with "-", skipping
// the values of the flags that take one; empty for "-" (standard input), an
// empty element or a flag that runs no script file ("-e", "--version", ...).
std::string NodeScriptOperand(const std::vector<std::string>& argv);

// The package folder of path for rule: the text after the last
// "/node_modules/" must start with the rule's package and "/"; the folder
// ends with the package name.
std::optional<std::string> PackageDir(const ScriptRule& rule, std::string_view path);

// Whether the resolver gave up on a path: its timeout or busy sentinel, or a
// context that ended.
bool GaveUp(const Error& err);

// One pass over the rows with a script rule, in table order. A row whose
// script is missing or a broken link is skipped; an error for which GaveUp
// holds ends the search and is returned.
using ResolvePath = std::function<Result<std::string>(const std::string& path)>;
Result<std::optional<ScriptMatch>> MatchScript(std::string_view exe, const std::vector<std::string>& argv,
                                               const ResolvePath& resolve);

// The rules over one resolver. Safe for concurrent use; the resolver's
// workers end when the matcher is destroyed or stopped.
class ScriptMatcher {
 public:
  explicit ScriptMatcher(ScriptResolverOptions options = {});
  ScriptMatcher(const ScriptMatcher&) = delete;
  ScriptMatcher& operator=(const ScriptMatcher&) = delete;

  // MatchScript through this resolver within ctx; a timeout (the resolver's
  // or ctx's deadline) counts "resolve_timeout", a busy pool "resolve_busy",
  // a cancelled ctx nothing. The error is returned as well.
  Result<std::optional<ScriptMatch>> MatchCounted(const task::Context& ctx, std::string_view exe,
                                                  const std::vector<std::string>& argv);
  // MatchCounted without the error: any failure is no match.
  std::optional<ScriptMatch> Match(const task::Context& ctx, std::string_view exe,
                                   const std::vector<std::string>& argv);

  // Ends every wait and worker; later matches fail as cancelled.
  void Stop();
  ScriptResolver& resolver() { return *resolver_; }

 private:
  std::unique_ptr<ScriptResolver> resolver_;
};

// The package's default matcher (built on first use, lives for the process).
std::optional<ScriptMatch> MatchScriptContext(const task::Context& ctx, std::string_view exe,
                                              const std::vector<std::string>& argv);

}  // namespace tovra::procscan
