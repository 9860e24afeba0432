// The shell command mapper ("axrmap-shlex-v1"): a small tokenizer of words,
// quotes, escapes, comments, the operators '&' ';' '|', here-documents,
// keywords, wrappers, sudo/doas, -c scripts and eval, and a table of known
// programs. One record per segment plus upload reads of curl/wget.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/axrmap/mapped.h"
#include "internal/errors/error.h"

namespace tovra::axrmap {

inline constexpr int kMaxScriptDepth = 4;

Result<std::vector<Mapped>> MapBashWith(std::string_view command, std::string_view cwd, std::string_view home,
                                        std::string_view tmp, int depth, const std::vector<std::string>& flags);

namespace detail {
// Tokens of the text; operator tokens are runs of '&', ';', '|'.
Result<std::vector<std::string>> Tokenize(std::string_view text);
Result<std::vector<std::vector<std::string>>> SplitBash(std::string_view text);
}  // namespace detail

}  // namespace tovra::axrmap
