// How a hook command names the hook program. The agents of this build run a
// hook command with /bin/sh -c, which expands $(…), backquotes and "\" inside
// double quotes: the path is therefore written in single quotes, a quote in
// it as '\'' — nothing in the path can run or change. Entries written before
// carry the path double-quoted when it held a blank (else bare); reading
// accepts both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::onboard {

// s in single quotes for /bin/sh, each single quote written '\''.
std::string ShellSingleQuote(std::string_view s);
// The hook program word every writer puts first: ShellSingleQuote(path).
std::string HookProgramWord(std::string_view path);
// The word earlier versions wrote: the path in double quotes when it holds
// a blank or a tab, else the bare path.
std::string LegacyHookProgramWord(std::string_view path);

// A command that begins with LegacyHookProgramWord(TovraHookBinary()) and a
// blank, with that word put in the single-quoted form; nothing when the
// command does not begin so or both forms are the same.
std::optional<std::string> RequoteLegacyHookWord(std::string_view command);

// "the hook program is not installed at <path>, nothing written" while
// TovraHookBinary() is not a regular file; nothing while it is.
std::optional<std::string> HookProgramMissingNote();

// One word of a command line as /bin/sh reads it.
struct ShellWord {
  // The word as the program receives it, quotes and escapes removed.
  std::string value;
  // Its raw span in the text.
  size_t begin = 0;
  size_t end = 0;
  // A "$" or a backquote stands outside single quotes: the shell would
  // substitute there, so the value is not what the program receives.
  bool expands = false;
};

// The first word of text after blanks: '…' is literal, "…" takes "\" before
// $, `, ", \ and a newline, "\" outside quotes takes the next character. The
// word ends at an unquoted blank, newline or one of ;&|<>(). Nothing when
// there is no word or a quote is left open.
std::optional<ShellWord> LeadingShellWord(std::string_view text);

// The line with its program word, when that word names the hook program in
// quotes or with escapes, replaced by the bare base name; environment
// assignments and the words exec and command may stand before it. The
// command-line patterns then see the words that follow the program, never
// the characters of its install path. Any other line comes back unchanged.
std::string WithBareHookWord(std::string_view line);

}  // namespace tovra::onboard
