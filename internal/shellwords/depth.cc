#include "internal/shellwords/depth.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tovra::shellwords {

namespace {

enum class FrameKind { kParen, kArith, kBracket, kBrace, kBackquote, kKeyword };

struct Frame {
  FrameKind kind;
  bool in_dq;
};

struct Heredoc {
  std::string delim;
  bool dash;
};

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : text_(text) {}

  int Run() {
    const size_t n = text_.size();
    while (pos_ < n) {
      Step();
      if (stopped_) break;
      ++pos_;
    }
    return deepest_;
  }

 private:
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void Push(FrameKind kind) {
    stack_.push_back({kind, in_dq_});
    in_dq_ = false;
    if (kind == FrameKind::kArith) ++arith_;
    deepest_ = std::max(deepest_, static_cast<int>(stack_.size()));
  }

  void RemoveTop() {
    in_dq_ = stack_.back().in_dq;
    if (stack_.back().kind == FrameKind::kArith) --arith_;
    stack_.pop_back();
  }

  void DropBrackets() {
    while (!stack_.empty() && stack_.back().kind == FrameKind::kBracket) RemoveTop();
  }

  void Pop(FrameKind kind) {
    if (kind != FrameKind::kBracket) DropBrackets();
    if (stack_.empty()) return;
    FrameKind top = stack_.back().kind;
    if (top == kind || (kind == FrameKind::kParen && top == FrameKind::kArith)) RemoveTop();
  }

  void Step() {
    const char c = text_[pos_];
    if (in_sq_) {
      if (c == '\'') in_sq_ = false;
      return;
    }
    if (in_ansi_) {
      if (c == '\'') {
        in_ansi_ = false;
      } else if (c == '\\') {
        ++pos_;
      }
      return;
    }
    if (c == '\\') {
      ++pos_;
      word_start_ = false;
      cmd_pos_ = false;
      return;
    }
    if (in_dq_) {
      if (c == '"') {
        in_dq_ = false;
      } else if (c == '$' && (At(pos_ + 1) == '(' || At(pos_ + 1) == '{')) {
        ++pos_;
        bool paren = text_[pos_] == '(';
        Push(paren ? FrameKind::kParen : FrameKind::kBrace);
        cmd_pos_ = paren;
      } else if (c == '`') {
        Push(FrameKind::kBackquote);
        cmd_pos_ = true;
      }
      return;
    }
    if (word_start_ && IsWordByte(c)) {
      size_t end = pos_;
      while (end + 1 < text_.size() && IsWordByte(text_[end + 1])) ++end;
      std::string_view run = text_.substr(pos_, end - pos_ + 1);
      pos_ = end;
      word_start_ = false;
      if (!cmd_pos_ || At(end + 1) == '=') {
        cmd_pos_ = false;
        return;
      }
      Keyword(run);
      return;
    }
    word_start_ = !IsWordByte(c);
    switch (c) {
      case ' ':
      case '\t':
        return;
      case '\n':
        cmd_pos_ = true;
        DropBrackets();
        ReadHeredocs();
        return;
      case '!':
        cmd_pos_ = true;
        return;
      case '&':
      case ';':
      case '|':
        cmd_pos_ = true;
        DropBrackets();
        return;
      case '<':
        cmd_pos_ = false;
        HeredocStart();
        return;
      default:
        break;
    }
    cmd_pos_ = false;
    const char prev = pos_ > 0 ? text_[pos_ - 1] : '\0';
    switch (c) {
      case '"':
        in_dq_ = true;
        break;
      case '#':
        if (pos_ == 0 || std::string_view(" \t\n;&|()").find(prev) != std::string_view::npos) {
          size_t nl = text_.find('\n', pos_);
          if (nl == std::string_view::npos) {
            stopped_ = true;
          } else {
            pos_ = nl - 1;
          }
        }
        break;
      case '\'':
        if (prev == '$') {
          in_ansi_ = true;
        } else {
          in_sq_ = true;
        }
        break;
      case '(':
        Push(prev == '(' ? FrameKind::kArith : FrameKind::kParen);
        cmd_pos_ = true;
        break;
      case ')':
        Pop(FrameKind::kParen);
        cmd_pos_ = true;
        break;
      case '[':
        Push(FrameKind::kBracket);
        break;
      case ']':
        Pop(FrameKind::kBracket);
        break;
      case '`':
        if (!stack_.empty() && stack_.back().kind == FrameKind::kBackquote) {
          RemoveTop();
        } else {
          Push(FrameKind::kBackquote);
          cmd_pos_ = true;
        }
        break;
      case '{':
        Push(FrameKind::kBrace);
        cmd_pos_ = true;
        break;
      case '}':
        Pop(FrameKind::kBrace);
        break;
      default:
        break;
    }
  }

  void Keyword(std::string_view run) {
    if (run == "if" || run == "for" || run == "case" || run == "until" || run == "while" ||
        run == "select") {
      Push(FrameKind::kKeyword);
    } else if (run == "fi" || run == "done" || run == "esac") {
      Pop(FrameKind::kKeyword);
    }
    static constexpr std::string_view kCommandNext[] = {"if",   "fi",   "do",   "then",
                                                        "elif", "else", "esac", "done",
                                                        "time", "until", "while"};
    cmd_pos_ = std::find(std::begin(kCommandNext), std::end(kCommandNext), run) !=
               std::end(kCommandNext);
  }

  void HeredocStart() {
    if (At(pos_ + 1) != '<' || arith_ > 0) return;
    ++pos_;
    if (At(pos_ + 1) == '<') {
      ++pos_;
      return;
    }
    bool dash = false;
    if (At(pos_ + 1) == '-') {
      dash = true;
      ++pos_;
    }
    size_t i = pos_ + 1;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    std::string delim;
    size_t last = pos_;
    while (i < text_.size() &&
           std::string_view(" \t\n;&|<>()").find(text_[i]) == std::string_view::npos) {
      char d = text_[i];
      if (d == '\\' && i + 1 < text_.size()) {
        delim.push_back(text_[i + 1]);
        last = i + 1;
        i += 2;
        continue;
      }
      if (d != '"' && d != '\'') delim.push_back(d);
      last = i;
      ++i;
    }
    if (!delim.empty()) {
      pending_.push_back({std::move(delim), dash});
      pos_ = last;
    }
  }

  // At an unquoted newline: reads the bodies of the queued here-documents.
  void ReadHeredocs() {
    for (const Heredoc& h : pending_) {
      const size_t height = stack_.size();
      bool ended = false;
      while (pos_ + 1 < text_.size()) {
        size_t start = pos_ + 1;
        size_t nl = text_.find('\n', start);
        size_t stop = nl == std::string_view::npos ? text_.size() : nl;
        std::string_view line = text_.substr(start, stop - start);
        if (h.dash) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        pos_ = nl == std::string_view::npos ? text_.size() : nl;
        if (line == h.delim) {
          ended = true;
          break;
        }
        for (char c : line) BodyByte(c, height);
        if (nl == std::string_view::npos) break;
      }
      while (stack_.size() > height) RemoveTop();
      if (!ended && pos_ >= text_.size()) {
        stopped_ = true;
        pending_.clear();
        return;
      }
    }
    pending_.clear();
  }

  void BodyByte(char c, size_t height) {
    switch (c) {
      case '(': Push(FrameKind::kParen); return;
      case '[': Push(FrameKind::kBracket); return;
      case '{': Push(FrameKind::kBrace); return;
      case ')': PopInBody(FrameKind::kParen, height); return;
      case ']': PopInBody(FrameKind::kBracket, height); return;
      case '}': PopInBody(FrameKind::kBrace, height); return;
      default: return;
    }
  }

  void PopInBody(FrameKind kind, size_t height) {
    if (stack_.size() > height && stack_.back().kind == kind) RemoveTop();
  }

  std::string_view text_;
  size_t pos_ = 0;
  int deepest_ = 0;
  std::vector<Frame> stack_;
  int arith_ = 0;
  bool in_sq_ = false;
  bool in_ansi_ = false;
  bool in_dq_ = false;
  bool word_start_ = true;
  bool cmd_pos_ = true;
  bool stopped_ = false;
  std::vector<Heredoc> pending_;
};

}  // namespace

int LexicalDepth(std::string_view text) { return DepthScan(text).Run(); }

}  // namespace tovra::shellwords
