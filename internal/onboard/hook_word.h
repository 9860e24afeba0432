// How a hook command's words are read. The hook program's token itself
// (the path single-quoted for /bin/sh) is divergence::HookCommandToken, and
// the installed program's is divergence::OwnHookToken; entries written
// before carry divergence::LegacyHookCommandToken, and reading accepts both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::onboard {

// s in single quotes for /bin/sh, each single quote written '\''.
std::string ShellSingleQuote(std::string_view s);

// A command that begins with the installed program's earlier token and a
// blank, with that token put in the current form; nothing when the command
// does not begin so or both forms are the same.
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
