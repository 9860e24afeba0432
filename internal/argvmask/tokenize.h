// The shell-line tokenizer of masking: words with, for every decoded byte,
// the source range that produced it and the quoting it stood in, split into
// command segments, plus the constructs the line leaves open and its
// comments. Not a full shell parser; it never refuses input: what it cannot
// close is an unterminated (bad) word or an open position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::argvmask {

enum QuoteCtx : std::uint8_t { kBare = 0, kSingle = 1, kDouble = 2, kAnsi = 3 };

struct ShellWord {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string val;
  std::vector<std::size_t> src_s;
  std::vector<std::size_t> src_e;
  std::vector<std::uint8_t> ctx;
  bool bad = false;
  // Part of a redirection, not an argument of the command: the word after
  // a '<' or '>' operator (a file, a here-string, a here-document
  // delimiter), or the descriptor number written right before one ("2>").
  bool redir = false;

  void Append(char c, std::size_t s, std::size_t e, std::uint8_t q) {
    val.push_back(c);
    src_s.push_back(s);
    src_e.push_back(e);
    ctx.push_back(q);
  }
};

struct Heredoc {
  std::string delim;
  bool strip = false;
};

struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

struct Tokens {
  std::vector<std::vector<ShellWord>> segments;
  long open = -1;  // earliest construct still open at the end, or -1
  std::vector<Range> comments;
};

Tokens TokenizeShellOpen(std::string_view line);

// Offset just after the ')' matching a "$(" whose body starts at i, or -1.
long SkipSubst(std::string_view line, std::size_t i);

struct HeredocRead {
  std::string delim;
  bool strip = false;
  std::size_t stop = 0;
  bool ok = false;
};
HeredocRead HeredocDelim(std::string_view line, std::size_t i);

// Offset just after the last of the bodies that begin at i.
std::size_t SkipHeredocBodies(std::string_view line, std::size_t i, const std::vector<Heredoc>& pending);

// Length of a field-separator expansion ($IFS, ${IFS...}) at the start of
// rest, or 0.
std::size_t IfsExpansionLen(std::string_view rest);

// The non-blank bytes the line assigns to IFS, in source order.
std::string AssignedIFS(const Tokens& tokens);

// True when s holds a byte that makes it worth reading as a shell line.
bool ReadsAsLine(std::string_view s);

}  // namespace tovra::argvmask
