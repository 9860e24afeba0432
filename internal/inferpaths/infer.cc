#include "internal/inferpaths/infer.h"

#include <algorithm>
#include <unordered_set>

#include "internal/inferpaths/path_token.h"
#include "internal/inferpaths/shell_text.h"
#include "internal/json/document.h"
#include "internal/textfmt/space.h"

namespace tovra::inferpaths {

namespace {

bool HasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// The growing result of one inference with its bounds.
class Collector {
 public:
  Collector(std::string_view cwd, std::string_view home, std::string_view profile, Backslash backslash)
      : cwd_(cwd), home_(home), profile_(profile), backslash_(backslash) {}

  void Add(std::string_view token) {
    if (closed_) return;
    std::string p = ResolvePathToken(token, cwd_, home_, profile_, backslash_);
    if (p.empty() || seen_.contains(p)) return;
    if (out_.size() >= kMaxInferredPaths || bytes_ + p.size() > kMaxInferredBytes) {
      closed_ = true;
      return;
    }
    bytes_ += p.size();
    seen_.insert(p);
    out_.push_back(std::move(p));
  }

  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::string_view cwd_, home_, profile_;
  Backslash backslash_;
  std::vector<std::string> out_;
  std::unordered_set<std::string> seen_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

// A word after a file reader that is not path-shaped ("README.md") still
// names a file in the current directory.
void AddReaderOperand(std::string_view arg, std::string_view cur, Backslash backslash, Collector& out) {
  std::string_view t = arg;
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  while (!t.empty() && (t.back() == ';' || t.back() == ',' || t.back() == ')')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  if (t.empty() || cur.empty() || t.find("://") != std::string_view::npos) return;
  out.Add(CleanResolved(JoinPath(cur, t, backslash), backslash));
}

void AddCandidate(std::string_view cand, bool reader, std::string_view cur, const InferInput& in, Collector& out) {
  if (PathShaped(cand, in.backslash)) {
    if (!HasBlank(cand) || Anchored(cand) || reader) {
      std::string r = ResolvePathToken(cand, cur, in.home, in.user_profile, in.backslash);
      if (!r.empty()) out.Add(r);
    }
    return;
  }
  if (reader) AddReaderOperand(cand, cur, in.backslash, out);
}

// Adds the files that the redirections of a simple command open, each read
// as a file operand is, and leaves only the command's own words in words.
void TakeRedirections(std::vector<std::string>& words, const std::vector<WordRole>& roles, std::string_view cur,
                      const InferInput& in, Collector& out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (roles[i] == WordRole::kTarget) AddCandidate(words[i], true, cur, in, out);
    if (roles[i] != WordRole::kWord) continue;
    if (kept != i) std::swap(words[kept], words[i]);
    ++kept;
  }
  words.resize(kept);
}

// A -c script is read with the directory its shell starts in; the nesting
// that quoting allows is shallow (each level multiplies the quotes needed),
// so plain recursion is bounded.
void InferFromCommand(std::string_view text, std::string cur, const InferInput& in, Collector& out) {
  std::vector<std::string> tokens;
  std::vector<WordRole> roles;
  for (const std::string_view segment : CommandSegmentViews(text)) {
    // The shell opens them in the directory it is in before the command
    // runs (a cd's own redirections too).
    if (ShellWordsInto(segment, tokens, roles)) TakeRedirections(tokens, roles, cur, in, out);
    const std::span<const std::string> words = std::span<const std::string>(tokens).subspan(WrapperWords(tokens));
    if (words.empty()) continue;
    const std::string program = ProgramName(words[0]);
    const std::span<const std::string> args = words.subspan(1);
    if (program == "cd") {
      cur = CdTarget(args, cur, in.home, in.user_profile, in.backslash);
      continue;
    }
    if (IsShellProgram(program)) {
      if (auto body = ShellDashCBody(args)) {
        InferFromCommand(*body, cur, in, out);
        continue;
      }
    }
    const bool reader = IsFileReaderProgram(program);
    for (const std::string& a : args) {
      if (a.starts_with("-")) {
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view value = std::string_view(a).substr(eq + 1);
        if (PathShaped(value, in.backslash)) AddCandidate(value, reader, cur, in, out);
        continue;
      }
      AddCandidate(a, reader, cur, in, out);
    }
  }
}

}  // namespace

std::vector<std::string> ForEvent(const InferInput& in, std::span<const std::string> declared_paths) {
  if (!declared_paths.empty()) return {};
  if (in.command.empty() && in.tool_input.empty()) return {};
  return InferPaths(in);
}

std::vector<std::string> InferPaths(const InferInput& in) {
  Collector out(in.cwd, in.home, in.user_profile, in.backslash);
  InferFromCommand(in.command, std::string(in.cwd), in, out);
  const std::string_view command = textfmt::TrimSpace(in.command);
  WalkJSONStrings(in.tool_input, [&](std::string_view value) {
    const std::string_view v = textfmt::TrimSpace(value);
    if (v.empty()) return;
    if (!command.empty() && v == command) return;
    if (HasBlank(v) && !Anchored(v)) return;
    out.Add(v);
  });
  return out.Take();
}

void WalkJSONStrings(std::string_view json_text, const std::function<void(std::string_view)>& visit) {
  if (json_text.empty()) return;
  auto doc = json::Parse(json_text);
  if (!doc) return;
  // Values still to visit, the next one on top.
  std::vector<json::Value> stack{doc->Root()};
  std::vector<json::Member> members;
  while (!stack.empty()) {
    const json::Value v = stack.back();
    stack.pop_back();
    switch (v.kind()) {
      case json::Kind::kString:
        visit(v.String());
        break;
      case json::Kind::kArray: {
        const auto elems = v.Elements();
        for (std::size_t i = elems.size(); i > 0; --i) stack.push_back(elems[i - 1]);
        break;
      }
      case json::Kind::kObject: {
        members.assign(v.Members().begin(), v.Members().end());
        // A decoder into a map keeps the last of repeated keys.
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        for (std::size_t i = members.size(); i > 0; --i) {
          if (i < members.size() && members[i - 1].key == members[i].key) continue;
          stack.push_back(members[i - 1].value);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tovra::inferpaths
