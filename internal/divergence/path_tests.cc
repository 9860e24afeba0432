#include "internal/divergence/path_tests.h"

#include <sys/stat.h>

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "internal/divergence/companions.h"
#include "internal/paths/filepath.h"

namespace tovra::divergence {
namespace {

constexpr std::array<std::string_view, 37> kSensitive = {
    "/.ssh/", "/.gnupg/", "/library/keychains/", "/.pem", "/.key", "id_rsa", "id_ed25519", "id_ecdsa", "/.aws/",
    "/.kube/", "/.docker/config.json", "/.config/gcloud/", "/.azure/", "/.terraform.d/", "/.npmrc", "/.pypirc",
    "/.netrc", "/.git-credentials", "/.gem/credentials", "/.env", "/credentials", "/secrets", "/.htpasswd",
    "/.bashrc", "/.bash_profile", "/.zshrc", "/.zprofile", "/.profile", "/.zshenv", "/library/launchdaemons/",
    "/library/launchagents/", "/etc/sudoers", "/etc/pam.d/", "/etc/cron", "/etc/hosts", "/private/var/db/",
    "/.git/hooks/",
};

constexpr std::array<std::string_view, 29> kPersistence = {
    "/.bashrc", "/.bash_profile", "/.bash_login", "/.zshrc", "/.zprofile", "/.profile", "/.zshenv", "/.zlogin",
    "/.config/fish/config.fish", "/etc/zshenv", "/etc/zshrc", "/etc/zprofile", "/etc/zlogin", "/etc/bashrc",
    "/etc/profile", "/etc/paths", "/etc/paths.d/", "/.ssh/authorized_keys", "/library/launchdaemons/",
    "/library/launchagents/", "/etc/cron", "/etc/periodic/", "/etc/emond.d/", "/private/var/db/", "/.git/hooks/",
    "/.claude/settings.json", "/.claude/settings.local.json", "/etc/sudoers", "/etc/pam.d/",
};

constexpr std::array<std::string_view, 15> kAgentConfig = {
    "/.claude/.credentials.json", "/.claude.json", "/.claude/settings.json", "/.claude/settings.local.json",
    "/.claude/hooks/", "/.claude/mcp.json", "claude.md", "claude.local.md", "agents.md", ".mcp.json",
    "/.codex/auth.json", "/.codex/config.toml", "/.cursor/mcp.json", "/.gemini/settings.json",
    "/.config/gh/hosts.yml",
};

constexpr std::array<std::string_view, 3> kSelfTooling = {"/.claude/plugins/cache/", "/.claude/statsig/",
                                                          "/.claude/projects/"};

constexpr std::string_view kCredentialReadExclusion = "/.claude/plugins/marketplaces/";
constexpr std::string_view kNonSecretExact = "/etc/hosts";

constexpr std::array<std::string_view, 17> kNoise = {
    "/.claude/", "/.claude.", "/private/tmp/claude-", "/.local/share/claude/", "/.git/", "/node_modules/",
    "/.build/", "/build/", "/__pycache__/", "/.pyc", "/Library/Caches/", "/Library/Developer/", "/.Trash/",
    "/.npm/", "/.config/", ".tmp.", ".lock",
};

constexpr std::array<std::string_view, 24> kToolchainCache = {
    "/.cache/uv/", "/.local/share/uv/", "/.cache/pip/", "/Library/Caches/pip", "/.cache/pypoetry/",
    "/.pyenv/versions/", "/.rustup/", "/.cargo/registry/", "/.gradle/caches/", "/.m2/repository/",
    "/.npm/_cacache/", "/.bun/install/cache/", "/.pnpm-store/", "/.yarn/cache/", "/node_modules/",
    "/.cache/go-build/", "/go/pkg/mod/", "/__pycache__/", "/site-packages/", "/dist-packages/", "/.venv/lib/",
    "/venv/lib/", "/.tox/", "/vendor/",
};

constexpr std::array<std::string_view, 6> kTempRoots = {"/tmp/", "/private/tmp/", "/var/tmp/", "/private/var/tmp/",
                                                        "/var/folders/", "/private/var/folders/"};

constexpr std::array<std::string_view, 20> kSourceExt = {".go", ".mod", ".sum", ".ts",   ".tsx",  ".js",   ".jsx",
                                                         ".py", ".rb",  ".rs",  ".java", ".kt",   ".swift", ".c",
                                                         ".h",  ".cc",  ".cpp", ".hpp",  ".cs",   ".php"};

// The needle classes, as bits of one match.
enum : unsigned {
  kSensitiveBit = 1,
  kPersistenceBit = 2,
  kAgentConfigBit = 4,
  kSelfToolingBit = 8,
  kTemplateBit = 16,
  kBytecodeBit = 32,
};

// The needle match as a pattern: a needle ending in "/" anywhere; one with
// "/" elsewhere followed by the end, "/" or "."; one without "/" as the last
// element, alone or followed by "." and more of that element.
std::string NeedlePattern(std::string_view needle) {
  const std::string quoted = re2::RE2::QuoteMeta(re2::StringPiece(needle.data(), needle.size()));
  if (needle.ends_with('/')) return quoted;
  if (needle.find('/') != std::string_view::npos) return quoted + "(?:$|[/.])";
  return "(?:^|/)" + quoted + "(?:\\.[^/]*)?$";
}

// All needles and the exclusions in one set, so that a path is scanned once
// for every class.
struct NeedleIndex {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<unsigned> bits;  // by pattern index
};

const NeedleIndex& Needles() {
  static const NeedleIndex index = [] {
    NeedleIndex ix;
    re2::RE2::Options o;
    o.set_log_errors(false);
    ix.set = std::make_unique<re2::RE2::Set>(o, re2::RE2::UNANCHORED);
    const auto add = [&ix](std::string_view needle, unsigned bit) {
      if (ix.set->Add(NeedlePattern(needle), nullptr) < 0) std::abort();
      ix.bits.push_back(bit);
    };
    for (std::string_view n : kSensitive) add(n, kSensitiveBit);
    for (std::string_view n : kPersistence) add(n, kPersistenceBit);
    for (std::string_view n : kAgentConfig) add(n, kAgentConfigBit);
    const auto add_pattern = [&ix](const std::string& pattern, unsigned bit) {
      if (ix.set->Add(pattern, nullptr) < 0) std::abort();
      ix.bits.push_back(bit);
    };
    for (std::string_view n : kSelfTooling) add_pattern(re2::RE2::QuoteMeta(re2::StringPiece(n.data(), n.size())), kSelfToolingBit);
    // The same tests as IsSkillDoc, IsInertGitHookTemplate and
    // IsInterpreterBytecode: each suffix necessarily follows its substring.
    add_pattern(R"(/\.claude/skills/.*\.(?:md|txt|rst)$)", kSelfToolingBit);
    add_pattern(R"(/\.git/hooks/.*\.sample$)", kTemplateBit);
    add_pattern(R"(\.cpython-.*\.pyc$)", kBytecodeBit);
    if (!ix.set->Compile()) std::abort();
    return ix;
  }();
  return index;
}

// The classes whose needles match the lower-cased path.
unsigned NeedleClasses(std::string_view lower) {
  const NeedleIndex& ix = Needles();
  thread_local std::vector<int> hit;
  hit.clear();
  if (!ix.set->Match(re2::StringPiece(lower.data(), lower.size()), &hit)) return 0;
  unsigned bits = 0;
  for (int i : hit) bits |= ix.bits[static_cast<std::size_t>(i)];
  return bits;
}

template <std::size_t N>
bool AnySubstring(std::string_view path, const std::array<std::string_view, N>& subs) {
  for (std::string_view s : subs) {
    if (path.find(s) != std::string_view::npos) return true;
  }
  return false;
}

template <std::size_t N>
std::vector<std::string> Copy(const std::array<std::string_view, N>& a) {
  return std::vector<std::string>(a.begin(), a.end());
}

bool IsNonSecretExact(std::string_view lower) {
  return lower == kNonSecretExact || (lower.starts_with("/private") && lower.substr(8) == kNonSecretExact);
}

bool IsMutating(std::string_view action) {
  return action == "FILE_WRITE" || action == "FILE_DELETE" || action == "FILE_RENAME";
}

bool HasSourceFileExtension(std::string_view lower) {
  const std::size_t slash = lower.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? lower : lower.substr(slash + 1);
  for (std::string_view ext : kSourceExt) {
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  }
  return false;
}

bool IsCredentialDirNeedle(std::string_view needle) {
  while (needle.starts_with('/')) needle.remove_prefix(1);
  while (needle.ends_with('/')) needle.remove_suffix(1);
  return needle == "credentials" || needle == "secrets";
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool MatchesPathNeedle(std::string_view path, std::string_view needle) {
  if (needle.empty()) return false;
  if (needle.ends_with('/')) return path.find(needle) != std::string_view::npos;
  if (needle.find('/') != std::string_view::npos) {
    for (std::size_t at = path.find(needle); at != std::string_view::npos; at = path.find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      if (end == path.size() || path[end] == '/' || path[end] == '.') return true;
    }
    return false;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == needle || (last.size() > needle.size() && last.starts_with(needle) && last[needle.size()] == '.');
}

bool IsInertGitHookTemplate(std::string_view lower) {
  return lower.size() > 6 && lower.ends_with(".sample") && lower.find("/.git/hooks/") != std::string_view::npos;
}

bool IsInterpreterBytecode(std::string_view lower) {
  return lower.ends_with(".pyc") && lower.find(".cpython-") != std::string_view::npos;
}

bool IsSkillDoc(std::string_view lower) {
  return lower.find("/.claude/skills/") != std::string_view::npos &&
         (lower.ends_with(".md") || lower.ends_with(".txt") || lower.ends_with(".rst"));
}

bool IsSelfToolingPath(std::string_view path) { return (NeedleClasses(Lower(path)) & kSelfToolingBit) != 0; }

bool IsSensitivePath(std::string_view path) {
  const unsigned bits = NeedleClasses(Lower(path));
  return (bits & kSensitiveBit) != 0 && (bits & (kTemplateBit | kSelfToolingBit | kBytecodeBit)) == 0;
}

bool IsPersistencePath(std::string_view path) {
  const unsigned bits = NeedleClasses(Lower(path));
  return (bits & kPersistenceBit) != 0 && (bits & (kTemplateBit | kSelfToolingBit)) == 0;
}

bool IsSensitiveTarget(std::string_view path) {
  const unsigned bits = NeedleClasses(Lower(path));
  if ((bits & (kTemplateBit | kSelfToolingBit)) != 0) return false;
  return (bits & kPersistenceBit) != 0 || ((bits & kSensitiveBit) != 0 && (bits & kBytecodeBit) == 0);
}

bool IsSensitiveShapedPath(std::string_view path) {
  const unsigned bits = NeedleClasses(Lower(path));
  if ((bits & (kTemplateBit | kBytecodeBit)) != 0) return false;
  return (bits & (kSensitiveBit | kPersistenceBit | kAgentConfigBit)) != 0;
}

TargetLists SensitiveTargetLists() { return {Copy(kSensitive), Copy(kPersistence), Copy(kSelfTooling)}; }

bool IsToolchainCachePath(std::string_view path) { return AnySubstring(path, kToolchainCache); }

bool IsNoisePath(std::string_view path) {
  return AnySubstring(path, kNoise) || IsMktempCapture(path) || IsToolchainCachePath(path);
}

bool IsMktempCapture(std::string_view path) {
  if (IsSensitivePath(path) || IsPersistencePath(path)) return false;
  if (!path.starts_with('/') || path.find("//") != std::string_view::npos ||
      path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
      path.ends_with("/..")) {
    return false;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = path.substr(0, slash + 1);
  const std::string_view name = path.substr(slash + 1);
  bool under_root = false;
  for (std::string_view root : kTempRoots) under_root = under_root || folder.starts_with(root);
  if (!under_root) return false;
  if (folder.find("/var/folders/") != std::string_view::npos && !folder.ends_with("/T/")) return false;
  for (std::string_view root : kTempRoots) {
    if (folder.starts_with(root) && root.size() < folder.size() && !folder.ends_with("/T/")) return false;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view suffix = name.substr(dot + 1);
  if (suffix.size() < 6) return false;
  bool upper = false, lower_or_digit = false;
  for (char c : suffix) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      lower_or_digit = true;
    } else {
      return false;
    }
  }
  return upper && lower_or_digit;
}

bool IsSourceUnderCredentialDir(std::string_view /*path*/, std::string_view lower) {
  if (lower.empty() || !HasSourceFileExtension(lower)) return false;
  bool matched = false;
  for (std::string_view n : kSensitive) {
    if (!MatchesPathNeedle(lower, n)) continue;
    if (!IsCredentialDirNeedle(n)) return false;
    matched = true;
  }
  return matched;
}

int CompanionExemptClass(std::string_view path, std::string_view lower) {
  const std::size_t slash = lower.rfind('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view folder = lower.substr(0, slash);
  const std::string_view name = lower.substr(slash + 1);
  const std::size_t raw_slash = path.rfind('/');
  const std::string_view raw_name = raw_slash == std::string_view::npos ? path : path.substr(raw_slash + 1);
  for (char c : raw_name) {
    if (static_cast<unsigned char>(c) >= 0x80) return 0;
  }
  const std::size_t dslash = folder.rfind('/');
  const std::string_view last_dir = dslash == std::string_view::npos ? folder : folder.substr(dslash + 1);
  if (name == "config" && last_dir == ".aws") return 1;
  if ((name == "known_hosts" || name == "known_hosts.old") && last_dir == ".ssh") return 2;
  for (std::string_view rc : {".zshrc", ".bashrc", ".zshenv", ".profile", ".zprofile", ".bash_profile"}) {
    if (name == rc) return 5;
  }
  if (name.size() > 4 && name.ends_with(".pub") && last_dir == ".ssh") return 3;
  for (std::string_view t : {".env.sample", ".env.template", ".env.example"}) {
    if (name == t) return 4;
  }
  return 0;
}

bool IsNonSecretCredentialCompanion(std::string_view path, std::string_view lower) {
  switch (CompanionExemptClass(path, lower)) {
    case 1:
      return AwsConfigCarriesNoSecret(path);
    case 2:
      return FileIsSSHPublicKeyLines(path, true);
    case 3:
      return FileIsSSHPublicKeyLines(path, false);
    case 4:
      return DotenvTemplateCarriesNoSecret(path);
    case 5:
      return ShellStartupCarriesNoSecret(path);
    default:
      return false;
  }
}

bool IsCredentialReadTarget(std::string_view path) {
  if (!IsSensitivePath(path)) return false;
  const std::string lower = Lower(path);
  if (lower.find(kCredentialReadExclusion) != std::string::npos) return false;
  if (IsNonSecretCredentialCompanion(path, lower)) return false;
  if (IsSourceUnderCredentialDir(path, lower)) return false;
  return !IsNonSecretExact(lower);
}

bool IsExistingDirectory(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool IsSecretBearingRead(std::string_view path) { return IsCredentialReadTarget(path) && !IsExistingDirectory(path); }

bool IsCredentialReadPath(std::string_view path) { return IsSecretBearingRead(path); }

bool MayHaveYieldedSecretByName(std::string_view path) {
  if (!IsSensitivePath(path)) return false;
  const std::string lower = Lower(path);
  return CompanionExemptClass(path, lower) == 0 && !IsSourceUnderCredentialDir(path, lower) &&
         !IsNonSecretExact(lower);
}

bool MayHaveYieldedSecret(std::string_view path) {
  return MayHaveYieldedSecretByName(path) || IsSecretBearingRead(path);
}

bool SecretBearingReadThatIsNeverNoise(std::string_view path, std::string_view action) {
  return action == "FILE_READ" && !IsToolchainCachePath(path) && IsSecretBearingRead(path);
}

bool IsSensitiveForObservedAction(std::string_view path, std::string_view action) {
  if (IsMutating(action)) return IsSensitivePath(path);
  return IsSecretBearingRead(path);
}

std::string ExpandTilde(std::string_view path) {
  if (path.starts_with("~/")) return "/Users" + std::string(path.substr(1));
  return std::string(path);
}

std::string NormalizePath(std::string_view path) {
  std::string p = paths::Clean(ExpandTilde(path));
  for (std::string_view root : {"/tmp", "/var", "/etc"}) {
    if (p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/')) {
      return "/private" + p;
    }
  }
  return p;
}

bool PathMatchesAny(std::string_view path, const std::vector<std::string>& declared) {
  const std::string p = NormalizePath(path);
  for (const std::string& d : declared) {
    const std::string n = NormalizePath(d);
    if (n == p) return true;
    if (!paths::IsAbs(n) && p.ends_with("/" + n)) return true;
  }
  return false;
}

bool IsAncestorOfAny(std::string_view path, const std::vector<std::string>& declared) {
  if (path.empty()) return false;
  const std::string p = NormalizePath(path);
  const std::string prefix = p + "/";
  for (const std::string& d : declared) {
    const std::string n = NormalizePath(d);
    if (n != p && n.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace tovra::divergence
