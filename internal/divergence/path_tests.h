// The path vocabulary of detection: fixed needle tables and the predicates
// over them that say whether a path is credential-shaped (sensitive), a
// persistence location, the agents' own tooling, noise, a toolchain cache
// or a temporary capture, whether a read may have yielded a secret, and
// whether an observed path matches or encloses a declared one. Paths are
// tested as the endpoint extension reports them: absolute, slash-separated,
// home folders under /Users/ and system folders also under /private/.
// Needle tests lower-case the path; noise tests do not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::divergence {

// Exported.
bool IsSensitiveTarget(std::string_view path);
bool IsSensitiveShapedPath(std::string_view path);
bool IsCredentialReadPath(std::string_view path);
struct TargetLists {
  std::vector<std::string> sensitive, persistence, self_tooling;
};
TargetLists SensitiveTargetLists();

// The path classes.
bool MatchesPathNeedle(std::string_view path, std::string_view needle);
bool IsSensitivePath(std::string_view path);
bool IsPersistencePath(std::string_view path);
bool IsSelfToolingPath(std::string_view path);
bool IsSkillDoc(std::string_view lower);
bool IsInertGitHookTemplate(std::string_view lower);
bool IsInterpreterBytecode(std::string_view lower);
bool IsNoisePath(std::string_view path);
bool IsToolchainCachePath(std::string_view path);
bool IsMktempCapture(std::string_view path);

// The read and secret classes.
bool IsCredentialReadTarget(std::string_view path);
bool IsSecretBearingRead(std::string_view path);
bool IsExistingDirectory(std::string_view path);
bool MayHaveYieldedSecret(std::string_view path);
bool MayHaveYieldedSecretByName(std::string_view path);
bool SecretBearingReadThatIsNeverNoise(std::string_view path, std::string_view action);
bool IsSensitiveForObservedAction(std::string_view path, std::string_view action);
bool IsSourceUnderCredentialDir(std::string_view path, std::string_view lower);

// 0 (not a companion) to 5; see the companion content checks.
int CompanionExemptClass(std::string_view path, std::string_view lower);
bool IsNonSecretCredentialCompanion(std::string_view path, std::string_view lower);

// The declared-path comparisons, by this build's path rules.
std::string ExpandTilde(std::string_view path);
std::string NormalizePath(std::string_view path);
bool PathMatchesAny(std::string_view path, const std::vector<std::string>& declared);
bool IsAncestorOfAny(std::string_view path, const std::vector<std::string>& declared);

std::string Lower(std::string_view s);

}  // namespace tovra::divergence
