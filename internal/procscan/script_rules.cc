#include "internal/procscan/script_rules.h"

#include <algorithm>
#include <array>
#include <map>

#include "internal/drops/drops.h"
#include "internal/paths/filepath.h"
#include "internal/procscan/drop_reasons.h"

namespace tovra::procscan {
namespace {

// Flags after which node runs no script file.
constexpr std::array<std::string_view, 17> kNodeNoScriptFlags = {
    "-e",     "--eval",    "-p",     "--print",           "-pe",        "-c",        "--check",
    "--test", "--run",     "--build-snapshot", "--prof-process", "-h", "--help", "-v",
    "--version", "--v8-options", "--completion-bash"};

// Flags whose value is the next argument when written without "=".
constexpr std::array<std::string_view, 76> kNodeValueFlags = {
    "--allow-fs-read", "--allow-fs-write", "--build-sea", "--build-snapshot-config", "-C", "--conditions",
    "--cpu-prof-dir", "--cpu-prof-interval", "--cpu-prof-name", "--diagnostic-dir", "--disable-proto",
    "--disable-warning", "--dns-result-order", "--env-file", "--env-file-if-exists", "--experimental-config-file",
    "--experimental-loader", "--loader", "--experimental-sea-config", "--heap-prof-dir", "--heap-prof-interval",
    "--heap-prof-name", "--heapsnapshot-near-heap-limit", "--heapsnapshot-signal", "--icu-data-dir", "--import",
    "--input-type", "--inspect-port", "--debug-port", "--inspect-publish-uid", "--localstorage-file",
    "--max-http-header-size", "--max-old-space-size-percentage", "--network-family-autoselection-attempt-timeout",
    "--openssl-config", "--redirect-warnings", "--report-directory", "--report-dir", "--report-filename",
    "--report-signal", "-r", "--require", "--secure-heap", "--secure-heap-min", "--snapshot-blob",
    "--test-concurrency", "--test-coverage-branches", "--test-coverage-exclude", "--test-coverage-functions",
    "--test-coverage-include", "--test-coverage-lines", "--test-global-setup", "--experimental-test-isolation",
    "--test-isolation", "--test-name-pattern", "--test-reporter", "--test-reporter-destination",
    "--test-rerun-failures", "--test-shard", "--test-skip-pattern", "--test-timeout", "--title",
    "--tls-cipher-list", "--tls-keylog", "--trace-event-categories", "--trace-event-file-pattern",
    "--trace-require-module", "--unhandled-rejections", "--use-largepages", "--v8-pool-size",
    "--watch-kill-signal", "--watch-path", "--experimental-default-type", "--experimental-policy",
    "--policy-integrity", "--experimental-specifier-resolution"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

const std::map<std::string_view, ScriptRuntime>& Runtimes() {
  static const std::map<std::string_view, ScriptRuntime> table = {
      {"node", ScriptRuntime{{"node"}, NodeScriptOperand}},
  };
  return table;
}

}  // namespace

const ScriptRuntime* FindScriptRuntime(std::string_view key) {
  const auto& t = Runtimes();
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

std::string NodeScriptOperand(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") return i + 1 < argv.size() ? argv[i + 1] : std::string();
    if (a == "-" || a.empty()) return "";
    if (a.front() != '-') return a;
    const std::size_t eq = a.find('=');
    const std::string_view name = std::string_view(a).substr(0, eq);
    if (In(kNodeNoScriptFlags, name)) return "";
    if (eq == std::string::npos && In(kNodeValueFlags, name)) ++i;
  }
  return "";
}

std::optional<std::string> PackageDir(const ScriptRule& rule, std::string_view path) {
  static constexpr std::string_view kNodeModules = "/node_modules/";
  const std::size_t at = path.rfind(kNodeModules);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = path.substr(at + kNodeModules.size());
  if (rest.size() <= rule.package.size() || rest.substr(0, rule.package.size()) != rule.package ||
      rest[rule.package.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(0, at + kNodeModules.size() + rule.package.size()));
}

bool GaveUp(const Error& err) {
  return Is(err, kErrResolveTimeout) || Is(err, kErrResolverBusy) || Is(err, kErrCanceled) ||
         Is(err, kErrDeadlineExceeded);
}

Result<std::optional<ScriptMatch>> MatchScript(std::string_view exe, const std::vector<std::string>& argv,
                                               const ResolvePath& resolve) {
  const std::string base = paths::Base(exe);
  for (const AgentSignature& row : AgentSignatures()) {
    if (!row.script) continue;
    const ScriptRule& rule = *row.script;
    const ScriptRuntime* rt = FindScriptRuntime(rule.runtime);
    if (rt == nullptr || std::find(rt->images.begin(), rt->images.end(), base) == rt->images.end()) continue;
    const std::string script = rt->operand(argv);
    if (script.empty() || script.front() != '/') continue;
    const std::string cleaned = paths::Clean(script);
    const std::string script_base = paths::Base(cleaned);
    const bool candidate = PackageDir(rule, cleaned).has_value() ||
                           std::find(rule.scripts.begin(), rule.scripts.end(), script_base) != rule.scripts.end();
    if (!candidate) continue;
    Result<std::string> real = resolve(cleaned);
    if (!real) {
      if (GaveUp(real.error())) return Fail(real.error());
      continue;
    }
    if (auto dir = PackageDir(rule, *real)) {
      return std::optional<ScriptMatch>(ScriptMatch{std::string(row.platform), *real, *dir});
    }
  }
  return std::optional<ScriptMatch>();
}

ScriptMatcher::ScriptMatcher(ScriptResolverOptions options)
    : resolver_(std::make_unique<ScriptResolver>(std::move(options))) {}

void ScriptMatcher::Stop() { resolver_->Stop(); }

Result<std::optional<ScriptMatch>> ScriptMatcher::MatchCounted(const task::Context& ctx, std::string_view exe,
                                                               const std::vector<std::string>& argv) {
  auto r = MatchScript(exe, argv, [&](const std::string& p) { return resolver_->Resolve(ctx, p); });
  if (!r) {
    const Error& e = r.error();
    if (Is(e, kErrResolveTimeout) || Is(e, kErrDeadlineExceeded)) {
      drops::Record(DropReasons().resolve_timeout, "");
    } else if (Is(e, kErrResolverBusy)) {
      drops::Record(DropReasons().resolve_busy, "");
    }
  }
  return r;
}

std::optional<ScriptMatch> ScriptMatcher::Match(const task::Context& ctx, std::string_view exe,
                                                const std::vector<std::string>& argv) {
  auto r = MatchCounted(ctx, exe, argv);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<ScriptMatch> MatchScriptContext(const task::Context& ctx, std::string_view exe,
                                              const std::vector<std::string>& argv) {
  static ScriptMatcher* const matcher = new ScriptMatcher();  // lives for the process
  return matcher->Match(ctx, exe, argv);
}

}  // namespace tovra::procscan
