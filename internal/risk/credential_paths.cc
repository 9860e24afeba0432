#include "internal/risk/credential_paths.h"

#include <array>

#include <re2/re2.h>

#include "internal/json/document.h"
#include "internal/risk/resolved_paths.h"

namespace tovra::risk {
namespace {

constexpr std::array<std::string_view, 61> kSourceSuffixes = {
    ".go", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".py", ".rb", ".rs", ".java",
    ".kt", ".kts", ".swift", ".c", ".h", ".cc", ".cpp", ".hpp", ".m", ".mm", ".cs",
    ".php", ".sh", ".bash", ".zsh", ".fish", ".pl", ".lua", ".ex", ".exs", ".erl",
    ".scala", ".clj", ".hs", ".ml", ".dart", ".vue", ".svelte", ".tf", ".tfvars", ".hcl",
    ".bzl", ".cmake", ".gradle", ".md", ".mdx", ".rst", ".sql", ".proto", ".graphql",
    ".html", ".css", ".scss", ".ipynb", ".snap", ".d.ts", ".test.ts", ".spec.ts",
    ".test.js", ".spec.js"};

const re2::RE2& EnvTemplateRE() {
  static const re2::RE2* re = new re2::RE2(R"(^\.env\.(example|sample|template)$)");
  return *re;
}
const re2::RE2& PublicKeyRE() {
  static const re2::RE2* re = new re2::RE2(R"(^[^.][^/]*\.pub$)");
  return *re;
}

bool NamesCredential(std::string_view value) {
  return re2::RE2::PartialMatch(value, CredentialPathRE()) && !IsNonSecretCompanionName(value) &&
         CredentialSignalIsInTheBasename(value);
}

}  // namespace

const re2::RE2& CredentialPathRE() {
  static const re2::RE2* re = new re2::RE2(kCredentialPathExpr);
  return *re;
}

std::string NormalizedBasename(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto at = path.rfind('/'); at != std::string_view::npos) path = path.substr(at + 1);
  while (!path.empty()) {
    char c = path.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0' && c != '.') break;
    path.remove_suffix(1);
  }
  std::string out(path);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsNonSecretCompanionName(std::string_view path) {
  std::string base = NormalizedBasename(path);
  if (base.empty()) return false;
  return re2::RE2::PartialMatch(base, EnvTemplateRE()) || re2::RE2::PartialMatch(base, PublicKeyRE());
}

bool CredentialSignalIsInTheBasename(std::string_view path) {
  std::string base = NormalizedBasename(path);
  if (base.empty() || !re2::RE2::PartialMatch(base, CredentialPathRE())) return false;
  for (auto suffix : kSourceSuffixes) {
    if (base.size() > suffix.size() && std::string_view(base).ends_with(suffix)) return false;
  }
  return true;
}

std::vector<std::string> DeclaredPathValues(std::string_view args) {
  std::vector<std::string> out;
  auto doc = json::Parse(args);
  if (!doc || !doc->Root().IsObject()) return out;
  WalkPathValues(doc->Root(), [&](std::string_view p, int) { out.emplace_back(p); });
  return out;
}

std::vector<std::string> ResolvedPathValues(std::string_view args) {
  std::vector<std::string> out;
  auto doc = json::Parse(args);
  if (!doc || !doc->Root().IsObject()) return out;
  auto list = doc->Root().FindExact(kResolvedPathsKey);
  if (!list || !list->IsArray()) return out;
  for (auto e : list->Elements()) {
    if (!e.IsString()) return {};
    out.emplace_back(e.String());
  }
  return out;
}

std::optional<std::string> ClassifyDeclaredPaths(std::string_view args) {
  if (args.size() > kMaxPathArgsBytes) return std::nullopt;
  for (const auto& v : DeclaredPathValues(args)) {
    if (NamesCredential(v)) return v;
  }
  for (const auto& v : ResolvedPathValues(args)) {
    if (NamesCredential(v)) return v;
  }
  return std::nullopt;
}

}  // namespace tovra::risk
