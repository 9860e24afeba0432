#include "internal/procscan/classify.h"

#include "internal/paths/filepath.h"
#include "internal/procscan/signatures.h"

namespace tovra::procscan {
namespace {

constexpr std::string_view kInterpreters[] = {"node", "bun", "deno", "python3"};
constexpr std::string_view kNodeModules = "/node_modules/";

// The first argument that is not an option (node's own reading for node).
std::string ScriptOperand(std::string_view base, const std::vector<std::string>& argv) {
  if (base == "node") return NodeScriptOperand(argv);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") return i + 1 < argv.size() ? argv[i + 1] : std::string();
    if (argv[i].empty()) return {};
    if (argv[i][0] != '-') return argv[i];
  }
  return {};
}

// The folder name of the package the script lies in: the element after the
// last "/node_modules/", or the one after its scope ("@scope/name").
std::string PackageName(std::string_view script) {
  const std::size_t at = script.rfind(kNodeModules);
  if (at == std::string_view::npos) return {};
  std::string_view rest = script.substr(at + kNodeModules.size());
  if (!rest.empty() && rest[0] == '@') {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
  const std::size_t end = rest.find('/');
  if (end == std::string_view::npos) return {};
  return std::string(rest.substr(0, end));
}

}  // namespace

bool IsInterpreterImage(std::string_view base) {
  for (std::string_view i : kInterpreters) {
    if (i == base) return true;
  }
  return false;
}

std::vector<ProgramWord> ProgramWords(std::string_view exe, const std::vector<std::string>& argv) {
  std::vector<ProgramWord> out;
  const std::string base = paths::Base(exe);
  if (!IsInterpreterImage(base)) {
    out.push_back({base, std::string(exe)});
    return out;
  }
  if (const std::string script = ScriptOperand(base, argv); !script.empty()) {
    out.push_back({paths::Base(script), script});
    if (std::string pkg = PackageName(script); !pkg.empty()) out.push_back({std::move(pkg), ""});
  }
  if (!argv.empty() && !argv[0].empty()) {
    std::string title = paths::Base(argv[0]);
    if (title != base && !IsInterpreterImage(title)) out.push_back({std::move(title), ""});
  }
  return out;
}

std::optional<AgentClass> ClassifyAgent(const task::Context& ctx, const ProcessCommand& cmd, ScriptMatcher& matcher) {
  const std::string base = paths::Base(cmd.exe);
  if (!IsInterpreterImage(base)) {
    if (std::optional<std::string> p = MatchProcess(base, cmd.exe)) return AgentClass{std::move(*p), std::nullopt};
  } else if (!ctx.Done()) {
    // The interpreter's own name never names an agent: the script rules
    // (which also tell the package folder a relaunch is judged by) come
    // before the script's words.
    if (std::optional<ScriptMatch> m = matcher.Match(ctx, cmd.exe, cmd.argv)) {
      std::string platform = m->platform;
      return AgentClass{std::move(platform), std::move(m)};
    }
  }
  for (const ProgramWord& w : ProgramWords(cmd.exe, cmd.argv)) {
    if (w.name == base && w.path == cmd.exe) continue;  // asked above
    if (std::optional<std::string> p = MatchProcess(w.name, w.path)) return AgentClass{std::move(*p), std::nullopt};
  }
  if (!IsInterpreterImage(base) && !ctx.Done()) {
    if (std::optional<ScriptMatch> m = matcher.Match(ctx, cmd.exe, cmd.argv)) {
      std::string platform = m->platform;
      return AgentClass{std::move(platform), std::move(m)};
    }
  }
  return std::nullopt;
}

}  // namespace tovra::procscan
