// The argument-vector masker: argument vectors, shell command lines and
// script bodies leave the host with every credential value replaced by a
// marker and every other byte kept. Two layers, always in this order: the
// structural rules (after the shell-line pass for a line), then the content
// scanner on what they left. Where a secret cannot be masked in place, or
// masking itself fails, the result is the redaction marker. Never reports an
// error.
//
//   Masker m = New(engine);      // engine may be null: structural rules only
//   Result r = m.Argv(argv);
//   std::string line = m.Command(cmd);
//
// A Masker holds no state of its own and is shared by all threads; the
// content scanner must be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/classify/engine.h"

namespace tovra::argvmask {

class ContentMasker {
 public:
  virtual ~ContentMasker() = default;
  virtual classify::MaskedScan ScanAndMask(std::string_view text) const = 0;
};

struct Result {
  std::vector<std::string> args;  // one entry per input argument, or the redaction marker alone
  int structural = 0;
  int content = 0;
  bool failed_closed = false;
  int Masked() const { return structural + content; }
};

struct WordsResult {
  std::vector<std::string> args;
  int count = 0;
};

class Masker {
 public:
  Masker() = default;
  explicit Masker(std::shared_ptr<const ContentMasker> content) : content_(std::move(content)) {}

  // Vector mode.
  Result Argv(const std::vector<std::string>& args) const { return ArgvMode(args, true); }
  // A shell command line (depth 0).
  std::string Command(std::string_view line) const { return Line(line, 0); }
  // A whole script body (depth 1).
  std::string Script(std::string_view body) const { return Line(body, 1); }

  Result ArgvMode(const std::vector<std::string>& args, bool vector_mode) const;
  std::string Line(std::string_view text, int depth) const;

 private:
  // The content scan over every non-empty argument of r; the redaction
  // marker alone when the scanner fails closed.
  Result WithContent(Result r) const;

  std::shared_ptr<const ContentMasker> content_;
};

// A Masker around the classification engine, which must outlive it; a null
// engine gives a Masker without a content scanner.
Masker New(const classify::Engine* engine);

// Vector-mode structural passes until they settle, at most five; elements
// still changing after the fifth become the redaction marker.
WordsResult ArgvWords(const std::vector<std::string>& args);
// The same with the pass given (a seam for tests of the pass cap).
WordsResult ArgvWordsWith(const std::vector<std::string>& args,
                          const std::function<WordsResult(const std::vector<std::string>&)>& once);
WordsResult ArgvWordsOnce(const std::vector<std::string>& args);

}  // namespace tovra::argvmask
