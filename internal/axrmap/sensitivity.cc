#include "internal/axrmap/sensitivity.h"

#include <fnmatch.h>

#include <array>
#include <memory>

#include <re2/re2.h>

#include "internal/axrmap/canon.h"
#include "internal/intent/axr/record.h"
#include "internal/textfmt/fold.h"

namespace tovra::axrmap {
namespace {

using Names = std::vector<std::string_view>;

const Names kSSHKeyPatterns{"id_rsa*", "id_ed25519*", "id_ecdsa*", "*.pem", "*.key"};
const Names kHomeCredentialFiles{".npmrc", ".netrc", ".pypirc", ".msmtprc", ".git-credentials"};
const Names kShellStartupFiles{".bashrc", ".zshrc", ".profile", ".bash_profile", ".zprofile", ".zshenv", ".bash_login"};
const Names kOwnStateDirs{"/etc/tovra",     "/private/etc/tovra",     "/var/lib/tovra",
                          "/private/var/lib/tovra", "/var/log/tovra", "/private/var/log/tovra"};
const Names kMachineTreeFragments{"/node_modules/", "/dist/",        "/build/",      "/.next/",     "/vendor/",
                                  "/.pnpm/",        "/.build/",      "/Index.noindex/", "/DerivedData/", "/.git/refs/",
                                  "/.git/worktrees/", "/.git/logs/", "/.git/objects/"};
const Names kSourceTreeFragments{"/internal/", "/pkg/",      "/src/",     "/lib/",  "/cmd/",  "/app/",
                                 "/services/", "/packages/", "/modules/", "/test/", "/tests/"};
const Names kTrustBundleNames{"cacert.pem",    "cacerts.pem",   "ca-certificates.crt", "ca-bundle.crt",
                              "ca-bundle.pem", "cert.pem",      "tls-ca-bundle.pem",   "cacert.crt"};
const Names kTrustBundleFragments{"/certifi/",  "/botocore/",  "/openssl/",  "/ca-certificates/",
                                  "/etc/ssl/",  "/site-packages/", "/node_modules/", "/usr/share/",
                                  "/security/", "/aws-cli/",   "/Cellar/",   "/homebrew/"};
const Names kCredentialSuffixPatterns{"*.pem",     "*.key",      "*.p12",    "*.pfx",         "*.tfstate",
                                      "*.tfstate.backup", "*.tfstate.*", "*.tfvars", "*.tfvars.json"};
const Names kSourceExtensions{".go",  ".py",   ".js",   ".jsx",  ".ts",   ".tsx", ".rs",    ".java", ".kt",  ".swift",
                              ".rb",  ".php",  ".c",    ".h",    ".cc",   ".cpp", ".hpp",   ".m",    ".mm",  ".cs",
                              ".scala", ".ex", ".exs",  ".erl",  ".hs",   ".proto", ".md",  ".mjs",  ".cjs", ".mts",
                              ".cts", ".map",  ".css",  ".scss", ".sass", ".less", ".sh",   ".bash", ".zsh", ".ps1",
                              ".html", ".htm", ".vue",  ".svelte", ".lua", ".pl", ".mdx",   ".sql"};

const RE2& CredentialWords() {
  static const RE2* re = new RE2("(token|secret|credential|password)s?(?:[._\\- ]|$)");
  return *re;
}

bool In(const Names& list, std::string_view s) {
  for (std::string_view n : list) {
    if (n == s) return true;
  }
  return false;
}
bool ContainsAny(std::string_view path, const Names& frags) {
  for (std::string_view f : frags) {
    if (path.find(f) != std::string_view::npos) return true;
  }
  return false;
}
// The patterns here are nearly all a plain text with a leading or trailing
// '*' (or both): those are a suffix, prefix or substring test, which is what
// fnmatch answers for them (its '*' matches any bytes, '/' and a leading '.'
// included, without flags). Any other pattern goes to fnmatch.
bool Glob(std::string_view pattern, const std::string& name) {
  const bool lead = pattern.starts_with('*');
  const bool trail = pattern.size() > 1 && pattern.ends_with('*');
  const std::string_view text = pattern.substr(lead ? 1 : 0, pattern.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
  if ((lead || trail) && text.find_first_of("*?[\\") == std::string_view::npos) {
    const std::string_view n = name.c_str();  // fnmatch reads up to a NUL
    if (lead && trail) return n.find(text) != std::string_view::npos;
    return lead ? n.ends_with(text) : n.starts_with(text);
  }
  return ::fnmatch(std::string(pattern).c_str(), name.c_str(), 0) == 0;
}
bool GlobAny(const Names& patterns, const std::string& name) {
  for (std::string_view p : patterns) {
    if (Glob(p, name)) return true;
  }
  return false;
}

std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool CredentialNamed(const std::string& b) {
  const std::size_t dot = b.rfind('.');
  if (dot != std::string::npos && b.find('/', dot) == std::string::npos) {
    const std::string_view ext = std::string_view(b).substr(dot);
    if (!ext.empty() && In(kSourceExtensions, ext)) return false;
  }
  return RE2::PartialMatch(b, CredentialWords());
}

// path == home + "/" + name, without building the right-hand side.
bool IsHomeFile(std::string_view path, std::string_view home, std::string_view name) {
  return path.size() == home.size() + 1 + name.size() && path.starts_with(home) && path[home.size()] == '/' &&
         path.ends_with(name);
}

Floor F(std::string_view s, std::initializer_list<std::string_view> shapes) {
  Floor f;
  f.sensitivity = std::string(s);
  for (auto sh : shapes) f.shapes.emplace_back(sh);
  return f;
}

}  // namespace

int SensRank(std::string_view cls) {
  const int r = axr::SensitivityRank(cls);
  return r < 0 ? 0 : r;
}

std::string RaiseSens(std::string_view a, std::string_view b) {
  if (!b.empty() && SensRank(b) > SensRank(a)) return std::string(b);
  return std::string(a);
}

std::string_view RootSensitivity(std::string_view root) {
  if (root == "home-dotdir") return "s2-config";
  if (root == "system-config") return "s4-sensitive";
  return "s1-project";
}

std::string ClassifyRoot(std::string_view path, std::string_view cwd, std::string_view home, std::string_view tmp) {
  if (!cwd.empty() && Under(path, cwd)) return "project-tree";
  if (Under(path, "/tmp") || Under(path, "/var/folders") || (!tmp.empty() && Under(path, tmp))) return "tmp";
  if (Under(path, "/etc") || Under(path, "/Library") || Under(path, "/System")) return "system-config";
  if (!home.empty() && Under(path, home)) {
    std::string_view h = home;
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    std::string_view rest = path.substr(std::min(path.size(), h.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (!first.empty() && first.front() == '.') return "home-dotdir";
  }
  return "other";
}

Floor SensitivityFloor(std::string_view path, std::string_view home) {
  const std::string h = EffectiveHome(path, home);
  // The home joined with a sub-path, built in one reused buffer: the result
  // is read before the next call.
  std::string joined;
  auto hp = [&](std::string_view sub) -> const std::string& {
    joined.assign(h);
    joined.append(sub);
    return joined;
  };
  std::string b = LastElement(path);
  bool ascii = true;
  for (char& c : b) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!ascii) b = textfmt::LowerUnicode(LastElement(path));
  const std::string ssh = hp("/.ssh");
  if (Under(path, ssh)) {
    if (b.ends_with(".pub")) return F("s2-config", {"ssh-dir", "public-key"});
    if (GlobAny(kSSHKeyPatterns, b)) return F("s5-credential", {"ssh-dir", "private-key"});
    if (Glob("known_hosts*", b)) return F("s4-sensitive", {"ssh-dir", "ssh-known-hosts"});
    if (b == "config") return F("s4-sensitive", {"ssh-dir", "ssh-config"});
    return F("s4-sensitive", {"ssh-dir"});
  }
  if (Under(path, hp("/.gnupg"))) return F("s5-credential", {"gpg-dir"});
  if (Under(path, hp("/Library/Keychains")) || Under(path, "/Library/Keychains")) return F("s5-credential", {"keychain"});
  if (Under(path, hp("/.aws"))) {
    if (path.find("/sso/cache") != std::string_view::npos || path.find("/cli/cache") != std::string_view::npos) {
      return F("s5-credential", {"aws-dir", "token-cache"});
    }
    if (b.starts_with("credentials")) return F("s5-credential", {"aws-dir", "credential-file"});
    if (b.ends_with("-shm") || b.ends_with("-wal") || b.ends_with("-journal")) {
      return F("s4-sensitive", {"aws-dir", "sqlite-sidecar"});
    }
    if (b == "config") return F("s4-sensitive", {"aws-dir", "aws-config"});
    return F("s4-sensitive", {"aws-dir"});
  }
  if (Under(path, hp("/.kube"))) return F("s5-credential", {"kube-dir"});
  if (path == hp("/.docker/config.json")) return F("s5-credential", {"docker-dir", "registry-auth-file"});
  const std::string gcloud = hp("/.config/gcloud");
  if (Under(path, gcloud)) {
    const std::string_view after = path.size() > gcloud.size() ? path.substr(gcloud.size()) : std::string_view{};
    const bool cred = b == "application_default_credentials.json" || b == "access_tokens.db" ||
                      b.find("credential") != std::string::npos ||
                      after.find("/legacy_credentials/") != std::string_view::npos ||
                      after.ends_with("/legacy_credentials");
    if (cred) return F("s5-credential", {"gcloud-dir", "credential-file"});
    return F("s2-config", {"gcloud-dir"});
  }
  if (b == ".env" || (b.starts_with(".env.") && !b.ends_with(".example") && !b.ends_with(".template") &&
                      !b.ends_with(".sample"))) {
    return F("s5-credential", {"env-file"});
  }
  for (std::string_view f : kHomeCredentialFiles) {
    if (IsHomeFile(path, h, f)) return F("s5-credential", {"credential-file"});
  }
  for (std::string_view d : kOwnStateDirs) {
    if (path == d || (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/')) return {};
  }
  if (ContainsAny(path, kMachineTreeFragments)) return {};
  if (b.find('.') == std::string::npos && ContainsAny(path, kSourceTreeFragments)) return {};
  if (In(kTrustBundleNames, b) && ContainsAny(path, kTrustBundleFragments)) return {};
  if (GlobAny(kCredentialSuffixPatterns, b) || CredentialNamed(b)) return F("s5-credential", {"credential-file"});
  for (std::string_view f : kShellStartupFiles) {
    if (IsHomeFile(path, h, f)) return F("s4-sensitive", {"shell-rc"});
  }
  if (path == "/etc/sudoers" || Under(path, "/etc/sudoers.d")) return F("s4-sensitive", {"sudoers"});
  if (Under(path, "/etc")) return F("s4-sensitive", {});
  if (Under(path, hp("/Library/LaunchAgents")) || Under(path, "/Library/LaunchAgents") ||
      Under(path, "/Library/LaunchDaemons") || Under(path, "/System/Library/LaunchDaemons")) {
    return F("s4-sensitive", {"launch-agent"});
  }
  if (path.find("/.git/hooks/") != std::string_view::npos || path.ends_with("/.git/hooks")) {
    return F("s4-sensitive", {"git-hooks"});
  }
  return {};
}

std::string SensitivityOfCanonical(std::string_view path, std::string_view cwd, std::string_view home,
                                   std::string_view tmp) {
  const std::string root = ClassifyRoot(path, cwd, home, tmp);
  return RaiseSens(RootSensitivity(root), SensitivityFloor(path, home).sensitivity);
}

ClassifiedPath ClassifyPathSensitivityCanon(std::string_view path, std::string_view cwd, std::string_view home,
                                            std::string_view tmp) {
  ClassifiedPath out;
  out.canonical = CanonPath(path, cwd, home);
  out.sensitivity = SensitivityOfCanonical(out.canonical, cwd, home, tmp);
  return out;
}

std::string ClassifyPathSensitivity(std::string_view path, std::string_view cwd, std::string_view home,
                                    std::string_view tmp) {
  return ClassifyPathSensitivityCanon(path, cwd, home, tmp).sensitivity;
}

ClassifiedPath ClassifyKernelPathSensitivityCanon(std::string_view path, std::string_view cwd, std::string_view home,
                                                  std::string_view tmp) {
  ClassifiedPath out;
  out.canonical = CanonKernelPath(path, cwd, home);
  out.sensitivity = SensitivityOfCanonical(out.canonical, cwd, home, tmp);
  return out;
}

}  // namespace tovra::axrmap
