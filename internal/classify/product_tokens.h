// The product's own token forms (install, deploy, service, personal,
// workload, run and verification tokens, legacy deploy tokens, delegation
// tokens and webhook secrets), recognised by prefix and body shape. The pass
// itself is Engine::ScanTovraTokens; every token is a secret candidate.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovra::classify {

struct TokenAt {
  // The rule name, e.g. "tovra-install-token"; empty when nothing was found.
  std::string_view rule;
  // End of the token (exclusive) when found.
  std::size_t end = 0;
  bool found = false;
};

// The token that starts at position c of text, if any.
TokenAt TovraTokenAt(std::string_view text, std::size_t c);

// End of the standard base64 run that starts at i (letters, digits, '+',
// '/', a JSON-escaped "\/"), followed by at most two '='.
std::size_t B64StdRun(std::string_view text, std::size_t i);

}  // namespace tovra::classify
