// Cheap proofs that the structural rules and the shell-line pass would leave
// a text exactly as it is, so the masker can go straight to the content
// scan. Most agent command lines hold no credential option, no sensitive name
// and no URL credentials; for them the structural layer costs far more than
// the content scan and finds nothing.
//
// Each proof is conservative: false only means "run every pass". It holds
// when the text, read with quotes, backslashes and '$' removed and
// separators ignored, contains none of the words any rule keys on, and none
// of the constructs that let the shell-line pass change a text without a
// rule firing (braces, field separators, ANSI-C escapes, comments,
// here-documents and markers, deep quoting, and at depth 0 an unterminated
// word or an open construct).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::argvmask {

// Masking text as a shell line at depth (0 a command line, 1 a script or an
// argument, more for words nested in them) would change nothing before the
// content scan.
bool QuietLine(std::string_view text, int depth);

// Vector-mode masking of args would change nothing before the content scan.
bool QuietArgv(const std::vector<std::string>& args);

// Tests: with on, both answer false, so every pass runs (the reference the
// proof is checked against).
void SetEveryPassForTest(bool on);

}  // namespace tovra::argvmask
