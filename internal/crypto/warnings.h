// Start-up warnings of the key store ("WARNING: ..." lines). They go to
// standard error, not to the logger; tests capture them here. No warning
// carries key material.
#pragma once

#include <functional>
#include <string_view>

namespace tovra::crypto {

using WarningSink = std::function<void(std::string_view text)>;

// Writes one complete warning text (its own line feeds included).
void EmitWarning(std::string_view text);

// Replaces the destination of EmitWarning (empty: standard error) and
// returns the previous one. Not for concurrent use with EmitWarning.
WarningSink SetWarningSink(WarningSink sink);

}  // namespace tovra::crypto
