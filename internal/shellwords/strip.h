// Option scanning over word tokens and the wrapper strippers that find the
// command a wrapper program runs.
//
// Several functions return the remaining words as std::optional<Toks>; the
// three results are distinct and callers rely on the difference: nullopt
// (no list at all), an empty list, and a list with words.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellwords/tables.h"
#include "internal/shellwords/token.h"

namespace tovra::shellwords {

using Toks = std::vector<Tok>;
using TokSpan = std::span<const Tok>;

struct ScanResult {
  std::optional<Toks> rest;
  std::optional<Tok> value;  // the value of the cluster letter, when found
  bool double_dash = false;  // the scan ended at "--"
};

// Skips leading options; an option in value_flags consumes the next word.
// With a cluster letter (0: none), the first short cluster holding it ends
// the scan and yields its value (attached text or the next word).
ScanResult ScanOptions(TokSpan words, const NameSet& value_flags, char cluster_letter = 0);
// The rest of ScanOptions without a cluster letter.
std::optional<Toks> SkipFlags(TokSpan words, const NameSet& value_flags);
// The words after the leading NAME=value words; nullopt when none remain.
std::optional<Toks> SkipAssigns(TokSpan words);

struct NamedAssignment {
  std::string name;
  std::string value;
};
// name=value with a shell variable name, from a known token.
std::optional<NamedAssignment> NamedAssign(const Tok& word);

using AssignCallback = std::function<void(const std::string& name, const std::string& value)>;
// sudo's operands: options and NAME=value words, repeated until a pass
// changes nothing; on_assign (may be empty) hears every assignment.
std::optional<Toks> SudoOperands(TokSpan words, const AssignCallback& on_assign = {});
// The same scan for its assignments only.
void ScanSudoAssignments(TokSpan words, const AssignCallback& on_assign);

struct DoubleDash {
  std::optional<Toks> rest;
  bool found = false;
};
DoubleDash AfterDoubleDash(TokSpan words);

// A command string split at white space (no quote handling); a dynamic token
// stays one word. nullopt when there are no pieces.
std::optional<Toks> SplitString(const Tok& word);

// The wrapped command: when tail is set, the words from that index of the
// wrapper's operands on (an index equal to their count: an empty list), so a
// chain of wrappers is peeled without copying what follows; otherwise words
// (a list the wrapper builds, such as a split string). Neither: the wrapper
// runs nothing findable.
struct Stripped {
  std::optional<Toks> words;
  bool handled = false;  // false: not acting as a wrapper here
  std::optional<size_t> tail;
};
// The wrapped command of s as a list of its own; words are the operands the
// wrapper was stripped from.
std::optional<Toks> WordsOf(const Stripped& s, TokSpan words);
// The wrapped command behind a wrapper; {nullopt, false} for a name that is
// not a wrapper. name is the normalised program name.
Stripped StripWrapper(std::string_view name, TokSpan words);

// The individual strippers, as the wrapper rows use them.
Stripped StripSudo(TokSpan words);
Stripped StripEnv(TokSpan words);
Stripped StripArch(TokSpan words);
Stripped StripBusybox(TokSpan words);
Stripped StripCommand(TokSpan words);
Stripped StripTaskset(TokSpan words);
Stripped StripVaultExec(TokSpan words);
Stripped StripChamber(TokSpan words);
Stripped StripSops(TokSpan words);
Stripped FlagsOnly(TokSpan words, const NameSet& value_flags);
Stripped FlagsThenPositional(TokSpan words, const NameSet& value_flags);
Stripped SubcommandInjector(TokSpan words, std::string_view subcommand);

// Interpreter options: whether word gives inline code, or consumes the next
// word, for the named interpreter. False for a name without a row.
bool IsInlineFlag(std::string_view interpreter, std::string_view word);
bool InterpreterFlagTakesArg(std::string_view interpreter, std::string_view word);
// A word starting with "-" (not "--"), longer than one byte, holding one of
// letters after its first byte.
bool ShortClusterHas(std::string_view word, std::string_view letters);

}  // namespace tovra::shellwords
