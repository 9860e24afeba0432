// Whether the decoded path values of a tool call's arguments (and their
// resolved forms) name credential material: key files, .env files, cloud
// credential files; not their templates, public halves or source files that
// merely mention keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tovra::risk {

// The credential-path expression; also the engine's "credential_material"
// keyword.
inline constexpr std::string_view kCredentialPathExpr =
    R"re((?i)(^|[^\w.])\.env\b|\.env($|[.\s"'/\\])|\bcredentials\b|\.aws/credentials|id_rsa|id_ed25519|id_ecdsa|\.pem\b|\bprivate[_-]?key\b)re";

// The compiled expression, built once.
const re2::RE2& CredentialPathRE();

// The first path value (declared values in walk order, then the
// "_resolved_paths" list) that names credential material; nullopt when none
// does, or the arguments exceed 65536 bytes.
std::optional<std::string> ClassifyDeclaredPaths(std::string_view args);

// The path values of the arguments object in walk order; empty for a text
// that is not a JSON object.
std::vector<std::string> DeclaredPathValues(std::string_view args);
// The "_resolved_paths" list; empty when missing or not a list of texts.
std::vector<std::string> ResolvedPathValues(std::string_view args);

// The last "/"-separated element, trailing "/" removed, then trailing space,
// tab, CR, LF, NUL and "." removed, lower-cased.
std::string NormalizedBasename(std::string_view path);
// .env.example/.sample/.template, or a public key not named with a leading dot.
bool IsNonSecretCompanionName(std::string_view path);
// The expression matches the base name and it is not a source or document
// file.
bool CredentialSignalIsInTheBasename(std::string_view path);

}  // namespace tovra::risk
