// The signed rule pack: a file that adds personal-data style rules (an
// expression, a class, optional context words) to an engine's compiled-in
// rules without a new build. A pack can only add: it cannot redefine a
// compiled-in rule, choose a validity test, or be rolled back below the
// newest version this machine applied (the version floor). Every refusal
// leaves the compiled-in rules in force and is one line through the caller's
// log function.
//
// File: a JSON body, the marker "\n-----SIGNATURE-----\n", then the standard
// base64 of a 64-byte Ed25519 signature over kRulePackSignatureLabel followed
// by the body (white space around the signature is ignored); 65536 bytes at
// most. The key is the grant-verification key (crypto::GrantVerifyKey).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/classify/engine.h"
#include "internal/classify/pii.h"
#include "internal/errors/error.h"

namespace tovra::classify {

// Every format fault of the file wraps this.
inline constexpr Sentinel kErrRulePackNotCanonical{"rulepack is not in canonical form"};
inline constexpr Sentinel kErrRulePackBadSignature{"rulepack signature does not verify"};

// Keeps rule-pack signatures apart from other documents signed with the
// same key; whatever signs packs prefixes the body with exactly these bytes.
inline constexpr std::string_view kRulePackSignatureLabel = "tovra rulepack signature 1\n";
inline constexpr std::string_view kRulePackMarker = "\n-----SIGNATURE-----\n";
inline constexpr std::size_t kRulePackMaxBytes = 65536;
inline constexpr std::size_t kRulePackMaxRules = 64;
inline constexpr std::size_t kRulePackMaxRegexBytes = 4000;
// The floor file is one decimal number; anything longer is not a floor.
inline constexpr std::size_t kVersionFloorMaxBytes = 64;

struct PackRule {
  std::string id;  // without the "pack:" prefix the loader adds
  std::string klass;
  std::string regex;
  std::string hotwords;
  bool require_hotword = false;
  std::string validator;  // must be empty
};

struct RulePack {
  std::int64_t version = 0;
  std::vector<PackRule> rules;
};

// <ProgramData>/tovra/rulepack.json ("/var/lib/tovra/rulepack.json" by
// default) and the same path followed by ".minversion".
std::string DefaultRulePackPath();
std::string VersionFloorPath(std::string_view pack_path);

// The bytes the signature covers.
std::string RulePackSignedMessage(std::string_view body);

// The body, decoded leniently (unknown keys ignored, keys matched without
// regard to case). Errors: "rulepack: <cause>".
Result<RulePack> DecodeRulePack(std::string_view body);

// The verified, decoded pack at path, checked with key (32 raw bytes);
// nullopt when no file is there. The file is read to its end or one byte past
// the size limit.
Result<std::optional<RulePack>> LoadRulePackWithKey(std::string_view path, std::string_view key);

// The version floor at path; 0 when the file is absent. Read without
// following a final link, 64 bytes at most.
Result<std::int64_t> ReadVersionFloor(std::string_view path);

// The compiled expression of a pack rule (name is for messages); refuses an
// empty one, one over 4000 bytes, one that does not compile and one that
// matches the empty text.
Result<std::shared_ptr<const re2::RE2>> CompilePackRegex(std::string_view name, std::string_view expression);

// rules followed by the pack's rules, or an error that refuses the whole pack.
Result<std::vector<PiiRule>> MergeRulePack(const std::vector<PiiRule>& rules, const RulePack* pack);

// Resets engine to the compiled-in rules, then applies the pack at pack_path
// under the floor at floor_path and raises the floor (written durably) when
// the pack is newer. Every outcome but an absent file is one line through log.
void ApplyRulePackFileAt(Engine* engine, std::string_view pack_path, std::string_view floor_path,
                         std::string_view key, const RulePackLog& log);

}  // namespace tovra::classify
