// Command-word patterns: the token glob, one clause held against one command
// word with a three-valued outcome, the command_words and pipeline matchers
// of a rule, the escalation when the command was not fully seen, and the cap
// such partial evidence puts on a finding's disposition. Pure functions of
// their arguments and fixed tables; none fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/context.h"
#include "internal/packwire/pack.h"
#include "pkg/hookwire/event.h"

namespace tovra::packwire {

// The analyser's marker for an argument or value known only at run time: a
// NUL and "dyn". It never matches a glob and turns an unmet condition into
// "maybe".
inline constexpr std::string_view kDynArg{"\0dyn", 4};

// no: the clause does not match; yes: it matches on literal evidence; maybe:
// it would match only if some dynamic argument had a suitable value.
enum class WordOutcome : std::uint8_t { kNo, kYes, kMaybe };

// no if either is no, else maybe if either is maybe, else yes.
WordOutcome CombineWord(WordOutcome a, WordOutcome b);

// One compiled glob element: meta 0 is the literal byte b; meta '*' or '?'.
struct GlobElem {
  std::uint8_t meta = 0;
  std::uint8_t b = 0;
  bool operator==(const GlobElem&) const = default;
};

// "\*" and "\?" are literal stars and question marks; any other backslash
// is itself.
std::vector<GlobElem> CompileGlob(std::string_view pattern);

// Whether the whole token matches the pattern, bytewise and case-sensitive.
// A pattern without "*" or "?" is plain equality (a backslash then is an
// ordinary byte).
bool TokenGlob(std::string_view pattern, std::string_view token);

bool ProgramMatches(std::span<const std::string> programs, std::string_view prog);

struct ArgHit {
  WordOutcome outcome = WordOutcome::kNo;
  std::string_view arg;  // the matching argument, on yes
};
ArgHit ArgsAnyMatch(std::span<const std::string> globs, std::span<const std::string> args);
WordOutcome ArgsAllMatch(std::span<const std::string> globs, std::span<const std::string> args);
bool ArgsNoneProven(std::span<const std::string> globs, std::span<const std::string> args);
WordOutcome ArgsSeqMatch(std::span<const std::string> globs, std::span<const std::string> args);
WordOutcome ArgBindMatch(std::string_view option, std::span<const std::string> values,
                         std::span<const std::string> args);
WordOutcome EnvBindMatch(std::string_view name, std::span<const std::string> values,
                         std::span<const std::string> env);

struct ClauseHit {
  WordOutcome outcome = WordOutcome::kNo;
  std::string_view token;  // the args_any hit, else the program word; on yes only
};
ClauseHit ClauseMatch(const WordPattern& clause, const hookwire::CommandWord& word);

// "command_words", "command_words:dyn", an unseen escalation, or empty when
// the matcher fails.
std::string MatchCommandWords(std::span<const WordPattern> clauses, const MatchContext& ctx);

// The escalation when nothing matched but the command was not fully seen:
// opaque_prefix + a reason, status_prefix + a status, or empty.
std::string UnseenEscalation(std::string_view opaque_prefix, std::string_view status_prefix,
                             const MatchContext& ctx);

// The opaque reasons of the shell analyser, and the two that hand code to an
// interpreter inline or through a here-document.
bool IsKnownOpaqueReason(std::string_view reason);
bool IsInterpreterScriptCode(std::string_view reason);

// Severity of a disposition: flagged 1, would_ask 2, would_block 3, else 0.
int Severity(std::string_view disposition);

// The rule's disposition, lowered (never raised) by the partial evidence in
// the finding's tags.
Disposition WordsCapped(std::string_view disposition, std::span<const std::string> tags);

struct LiteralWordHit {
  std::string token;
  bool found = false;
  const hookwire::CommandWord* word = nullptr;  // into the context's words
};
LiteralWordHit FirstLiteralWordHit(std::span<const WordPattern> clauses, const MatchContext& ctx);

// The program and at most its first three arguments, a dynamic one as
// "<dyn>", joined by single spaces.
std::string WordHead(const hookwire::CommandWord& word);

// Pipelines in ascending pipe number, each its stages in ascending stage
// number, each stage its words in the given order. Words with a pipe or
// stage of zero or less belong to none.
using Stage = std::vector<const hookwire::CommandWord*>;
using Pipeline = std::vector<Stage>;
std::vector<Pipeline> PipesOf(std::span<const hookwire::CommandWord> words);

WordOutcome StageResult(const Stage& stage, const WordPattern& clause);
// The clauses against an ordered subsequence of the stages.
WordOutcome PipelineMatches(std::span<const WordPattern> clauses, const Pipeline& pipeline);
// "pipeline", "pipeline:dyn", an unseen escalation, or empty.
std::string MatchPipeline(std::span<const WordPattern> clauses, const MatchContext& ctx);

// Runs the command_words and then the pipeline matcher of a rule, appending
// their tags; false when a present one fails (the rule does not match).
bool MatchWordKinds(std::vector<std::string>& tags, const Match& match, const MatchContext& ctx);

}  // namespace tovra::packwire
