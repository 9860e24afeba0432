// The shell command analyser's entry: Parse reports the programs a command
// line would run (command words), why parts of it cannot be seen through
// (opaque reasons), a status and the SHA-256 of the text. Nothing is run.
//
//   shellwords::Result r = shellwords::Parse(command, {});
//   if (r.status == shellwords::kStatusOk) ... r.words ...
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hookwire/event.h"

namespace tovra::shellwords {

struct Options {
  // Compare program names as on a case-insensitive file system: lower-cased,
  // and a trailing ".exe" dropped from names of at least 4 bytes.
  bool fold_case = false;
  // Deadline of one analysis; zero or negative means kDefaultTimeout.
  std::chrono::nanoseconds timeout{0};
  // Run the analysis on the calling thread instead of a worker, for a
  // caller that analyses one command and cannot afford a thread start (the
  // hook program). The walk reads the clock as it goes and stops at the
  // deadline with the timed-out result; the parse before it is not
  // interrupted, but it is bounded by the input limit (kMaxInputBytes) and
  // the parser's nesting limit, so the call ends a bounded time after the
  // deadline rather than at it.
  bool on_calling_thread = false;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{50};

// Limits of one analysis.
inline constexpr size_t kMaxInputBytes = 65536;
inline constexpr int kMaxLexicalDepth = 64;
inline constexpr int kMaxDepth = 8;
inline constexpr size_t kMaxWords = 512;

// Statuses.
inline constexpr std::string_view kStatusNone = "none";
inline constexpr std::string_view kStatusCapped = "capped";
inline constexpr std::string_view kStatusParseFailed = "parse_failed";
inline constexpr std::string_view kStatusNoProgram = "no_program";
inline constexpr std::string_view kStatusOk = "ok";

// Opaque reasons (the complete set).
inline constexpr std::string_view kReasonAliasDefined = "alias_defined";
inline constexpr std::string_view kReasonBase64Pipe = "base64_pipe";
inline constexpr std::string_view kReasonCap = "cap";
inline constexpr std::string_view kReasonDashCDynamic = "dash_c_dynamic";
inline constexpr std::string_view kReasonDynamicCommandWord = "dynamic_command_word";
inline constexpr std::string_view kReasonEvalDynamic = "eval_dynamic";
inline constexpr std::string_view kReasonExecForwarder = "exec_forwarder";
inline constexpr std::string_view kReasonHeredocToInterpreter = "heredoc_to_interpreter";
inline constexpr std::string_view kReasonInterpreterInline = "interpreter_inline";
inline constexpr std::string_view kReasonParseFailed = "parse_failed";
inline constexpr std::string_view kReasonPipeToInterpreter = "pipe_to_interpreter";
inline constexpr std::string_view kReasonProcsubExec = "procsub_exec";
inline constexpr std::string_view kReasonShellDialect = "shell_dialect";

// Origins of a command word.
inline constexpr std::string_view kOriginTop = "top";
inline constexpr std::string_view kOriginPipeRhs = "pipe_rhs";
inline constexpr std::string_view kOriginSubst = "subst";
inline constexpr std::string_view kOriginFuncBody = "func_body";
inline constexpr std::string_view kOriginDashC = "dash_c";
inline constexpr std::string_view kOriginEvalLiteral = "eval_literal";
inline constexpr std::string_view kOriginHeredocShell = "heredoc_shell";
inline constexpr std::string_view kOriginForwarded = "forwarded";

struct Result {
  // In the order the walk found them, at most kMaxWords.
  std::vector<hookwire::CommandWord> words;
  // Distinct reasons, ascending byte order.
  std::vector<std::string> opaque;
  std::string status;
  // CommandHash of the input; empty only for the empty input.
  std::string sha256;

  bool operator==(const Result&) const = default;
};

// Analyses one command line. Never fails and never throws: limits, parse
// errors, internal faults and the deadline become the status and reasons.
// Unless options.on_calling_thread is set, each call runs its analysis on a
// worker thread of its own; an analysis that misses the deadline stops at
// its next clock reading there and its result is dropped, so the caller
// waits at most about the timeout. Safe to call from many threads.
Result Parse(std::string_view text, Options options = {});

}  // namespace tovra::shellwords
