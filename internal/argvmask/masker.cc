#include "internal/argvmask/masker.h"

#include "internal/argvmask/brace.h"
#include "internal/argvmask/markers.h"
#include "internal/argvmask/quiet.h"
#include "internal/argvmask/shell_line.h"
#include "internal/argvmask/structural.h"
#include "internal/argvmask/tokenize.h"

namespace tovra::argvmask {
namespace {

constexpr int kMaxPasses = 5;

class EngineContent final : public ContentMasker {
 public:
  explicit EngineContent(const classify::Engine* e) : engine_(e) {}
  classify::MaskedScan ScanAndMask(std::string_view text) const override { return engine_->ScanAndMask(text); }

 private:
  const classify::Engine* engine_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += v[i];
  }
  return out;
}

Result Redacted(int structural) {
  Result r;
  r.args = {std::string(kRedacted)};
  r.structural = structural;
  r.failed_closed = true;
  return r;
}

}  // namespace

Masker New(const classify::Engine* engine) {
  if (engine == nullptr) return Masker();
  return Masker(std::make_shared<EngineContent>(engine));
}

WordsResult ArgvWordsOnce(const std::vector<std::string>& args) {
  std::vector<std::string> shell = args;
  std::vector<bool> changed(args.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!ReadsAsLine(args[i]) || QuietLine(args[i], 1)) continue;
    ShellMasked m = MaskShellLineOnce(args[i], 1);
    if (m.changed) {
      shell[i] = std::move(m.line);
      changed[i] = true;
      any = true;
    }
  }
  if (!any) {
    StructuralResult s = Structural(args, true);
    return {std::move(s.args), s.count};
  }
  StructuralResult s = Structural(shell, true);
  StructuralResult r = Structural(args, true);
  WordsResult out;
  out.count = s.count;
  out.args.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (changed[i] && s.args[i] == shell[i]) ++out.count;
    if (r.count > 0 && r.args[i] != args[i])
      out.args[i] = CoverRaw(args[i], shell[i], r.args[i], s.args[i]);
    else
      out.args[i] = s.args[i];
  }
  return out;
}

WordsResult ArgvWords(const std::vector<std::string>& args) { return ArgvWordsWith(args, ArgvWordsOnce); }

WordsResult ArgvWordsWith(const std::vector<std::string>& args,
                          const std::function<WordsResult(const std::vector<std::string>&)>& once) {
  WordsResult prev = once(args);
  int sum = prev.count;
  for (int pass = 2; pass <= kMaxPasses; ++pass) {
    WordsResult next = once(prev.args);
    if (Joined(next.args) == Joined(prev.args)) return {std::move(prev.args), sum};
    sum += next.count;
    prev = std::move(next);
  }
  for (std::size_t i = 0; i < prev.args.size(); ++i)
    if (prev.args[i] != args[i]) prev.args[i] = std::string(kRedacted);
  return {std::move(prev.args), sum + 1};
}

Result Masker::ArgvMode(const std::vector<std::string>& args, bool vector_mode) const {
  if (args.empty()) return Result{};
  try {
    Result r;
    if (QuietArgv(args)) {
      r.args = args;
    } else if (vector_mode) {
      WordsResult w = ArgvWords(args);
      r.args = std::move(w.args);
      r.structural = w.count;
    } else {
      StructuralResult s = Structural(args, false);
      r.args = std::move(s.args);
      r.structural = s.count;
    }
    return WithContent(std::move(r));
  } catch (...) {
    return Redacted(0);
  }
}

Result Masker::WithContent(Result r) const {
  if (!content_) return r;
  for (std::string& a : r.args) {
    if (a.empty()) continue;
    classify::MaskedScan m = content_->ScanAndMask(a);
    if (m.failed_closed) return Redacted(r.structural);
    if (m.masked > 0) {
      a = std::move(m.content);
      r.content += m.masked;
    }
  }
  return r;
}

std::string Masker::Line(std::string_view text, int depth) const {
  if (text.empty()) return std::string(text);
  try {
    if (QuietLine(text, depth)) {
      // What ArgvMode's content step makes of the one unchanged line.
      if (!content_) return std::string(text);
      classify::MaskedScan m = content_->ScanAndMask(text);
      if (m.failed_closed) return std::string(kRedacted);
      return m.masked > 0 ? std::move(m.content) : std::string(text);
    }
    if (BraceWidensLine(text)) return std::string(kRedacted);
    std::string cur(text);
    ShellMasked m = MaskShellLine(cur, depth);
    if (m.changed) cur = std::move(m.line);
    Result r = ArgvMode({cur}, false);
    return r.args.empty() ? std::string(kRedacted) : r.args[0];
  } catch (...) {
    return std::string(kRedacted);
  }
}

}  // namespace tovra::argvmask
