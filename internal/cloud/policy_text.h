// Text rules shared by the cloud-policy evaluator, the argument constraints
// and the repository exemptions: lower-casing, white-space trimming, the
// default text form of a number and the reading of a number from text, each
// as the control plane's own tooling applies them, so that a rule written
// there matches here exactly as it matches there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::cloud {

// Every character mapped to its lower case (simple Unicode mappings); each
// byte of invalid UTF-8 becomes U+FFFD.
std::string LowerText(std::string_view s);

// s without leading and trailing Unicode white space (textfmt::TrimSpace).
std::string_view TrimSpaceText(std::string_view s);

// A double in its default text form: the shortest digits that read back to
// the same value, in exponent form ("1e+06", "2.5e-05") when the decimal
// exponent is below -4 or at least 6, otherwise plain ("0.0001", "123456").
std::string FormatNumberText(double v);

// The number that a text spells in decimal ("+1.5", ".5", "5.", "1e3") or
// hexadecimal floating-point notation with its mandatory binary exponent
// ("0x1.8p1"). nullopt for anything else, for not-a-number and infinities
// (also when spelled out) and for magnitudes beyond the double range; a
// magnitude too small to represent reads as (signed) zero. No white space is
// skipped.
std::optional<double> ParseNumberText(std::string_view s);

}  // namespace tovra::cloud
