#include "internal/json/document.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/json/document_impl.h"
#include "internal/json/fold.h"
#include "internal/json/number.h"
#include "internal/json/scan.h"

namespace tovra::json {

using detail::kFlagArena;
using detail::kFlagTrue;
using detail::Node;

namespace {

class Parser {
 public:
  Parser(Value::Impl* doc, const ParseOptions& options) : doc_(doc), options_(options) {}

  Status Run() {
    std::string_view in = doc_->input;
    if (in.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return Fail(Errorf("json: input of {} bytes exceeds the 4 GiB limit", in.size()));
    }
    // Room for a typical document's nodes up front: small inputs then cost
    // one allocation per array instead of a chain of regrowths.
    std::size_t guess = std::min<std::size_t>(in.size() / 8 + 4, 512);
    doc_->nodes.reserve(guess);
    doc_->kids.reserve(guess);
    std::size_t pos = scan::SkipSpace(in, 0);
    struct Frame {
      std::uint32_t node;
      std::uint32_t kid_start;
      bool object;
    };
    std::vector<Frame> frames;
    std::vector<std::uint32_t> pending;  // kids of open containers
    frames.reserve(8);
    pending.reserve(guess);

    // States of the loop below.
    enum { kValue, kAfterValue } state = kValue;
    const char* value_context = "looking for beginning of value";
    for (;;) {
      if (state == kValue) {
        if (pos >= in.size()) return Eof();
        unsigned char c = static_cast<unsigned char>(in[pos]);
        std::uint32_t index = static_cast<std::uint32_t>(doc_->nodes.size());
        if (!frames.empty()) pending.push_back(index);
        if (c == '{' || c == '[') {
          if (frames.size() >= options_.max_depth) return TooDeep(pos);
          bool object = c == '{';
          doc_->nodes.push_back(Node{static_cast<std::uint32_t>(pos), 0, 0, 0,
                                     object ? Kind::kObject : Kind::kArray, 0});
          frames.push_back(Frame{index, static_cast<std::uint32_t>(pending.size()), object});
          pos = scan::SkipSpace(in, pos + 1);
          if (pos < in.size() && in[pos] == (object ? '}' : ']')) {
            Close(frames, pending, pos);
            ++pos;
            state = kAfterValue;
            continue;
          }
          if (object) {
            auto st = Key(pos, pending);
            if (!st) return st;
          }
          value_context = "looking for beginning of value";
          continue;  // next value
        }
        std::size_t begin = pos;
        Node node{static_cast<std::uint32_t>(begin), 0, 0, 0, Kind::kNull, 0};
        switch (c) {
          case '"': {
            scan::StringRef ref;
            if (!scan::ScanString(in, pos, &doc_->arena, &ref, &err_)) return Lex();
            node.kind = Kind::kString;
            node.a = static_cast<std::uint32_t>(ref.begin);
            node.b = static_cast<std::uint32_t>(ref.size);
            if (ref.in_arena) node.flags = kFlagArena;
            break;
          }
          case 't':
            if (!scan::ScanLiteral(in, pos, "true", &err_)) return Lex();
            node.kind = Kind::kBool;
            node.flags = kFlagTrue;
            break;
          case 'f':
            if (!scan::ScanLiteral(in, pos, "false", &err_)) return Lex();
            node.kind = Kind::kBool;
            break;
          case 'n':
            if (!scan::ScanLiteral(in, pos, "null", &err_)) return Lex();
            break;
          default:
            if (c == '-' || (c >= '0' && c <= '9')) {
              if (!scan::ScanNumber(in, pos, &err_)) return Lex();
              node.kind = Kind::kNumber;
              break;
            }
            return Syntax(pos, value_context);
        }
        node.end = static_cast<std::uint32_t>(pos);
        doc_->nodes.push_back(node);
        state = kAfterValue;
        continue;
      }

      // After a complete value.
      pos = scan::SkipSpace(in, pos);
      if (frames.empty()) {
        if (pos < in.size()) return Syntax(pos, "after top-level value");
        return {};
      }
      Frame& top = frames.back();
      if (pos >= in.size()) return Eof();
      char c = in[pos];
      if (c == ',') {
        pos = scan::SkipSpace(in, pos + 1);
        if (top.object) {
          auto st = Key(pos, pending);
          if (!st) return st;
        }
        value_context = "looking for beginning of value";
        state = kValue;
        continue;
      }
      if (c == (top.object ? '}' : ']')) {
        Close(frames, pending, pos);
        ++pos;
        continue;  // still after a value: the container just closed
      }
      return Syntax(pos, top.object ? "after object key:value pair" : "after array element");
    }
  }

 private:
  // Reads "key" : and leaves pos at the member's value.
  Status Key(std::size_t& pos, std::vector<std::uint32_t>& pending) {
    std::string_view in = doc_->input;
    if (pos >= in.size()) return Eof();
    if (in[pos] != '"') return Syntax(pos, "looking for beginning of object key string");
    std::size_t begin = pos;
    scan::StringRef ref;
    if (!scan::ScanString(in, pos, &doc_->arena, &ref, &err_)) return Lex();
    pending.push_back(static_cast<std::uint32_t>(doc_->nodes.size()));
    doc_->nodes.push_back(Node{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(pos),
                               static_cast<std::uint32_t>(ref.begin), static_cast<std::uint32_t>(ref.size),
                               Kind::kString, ref.in_arena ? kFlagArena : std::uint8_t{0}});
    pos = scan::SkipSpace(in, pos);
    if (pos >= in.size()) return Eof();
    if (in[pos] != ':') return Syntax(pos, "after object key");
    pos = scan::SkipSpace(in, pos + 1);
    return {};
  }

  template <class Frames>
  void Close(Frames& frames, std::vector<std::uint32_t>& pending, std::size_t pos) {
    auto f = frames.back();
    frames.pop_back();
    Node& n = doc_->nodes[f.node];
    n.end = static_cast<std::uint32_t>(pos + 1);
    n.a = static_cast<std::uint32_t>(doc_->kids.size());
    std::size_t count = pending.size() - f.kid_start;
    n.b = static_cast<std::uint32_t>(f.object ? count / 2 : count);
    doc_->kids.insert(doc_->kids.end(), pending.begin() + f.kid_start, pending.end());
    pending.resize(f.kid_start);
  }

  Status Lex() { return Fail(scan::ToError(err_, doc_->input, "unexpected end of JSON input")); }
  Status Eof() {
    err_ = scan::ScanError{doc_->input.size(), "", true};
    return Lex();
  }
  Status Syntax(std::size_t pos, const char* context) {
    err_ = scan::ScanError{pos, context, false};
    return Lex();
  }
  Status TooDeep(std::size_t pos) {
    return Fail(WrapAs(Error(kErrTooDeep),
                       fmt::format("json: nesting exceeds the limit of {} levels at offset {}",
                                   options_.max_depth, pos))
                    .WithDetail(std::make_shared<SyntaxError>(pos)));
  }

  Value::Impl* doc_;
  const ParseOptions& options_;
  scan::ScanError err_;
};

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

Kind Value::kind() const { return doc_ ? doc_->nodes[index_].kind : Kind::kNull; }

std::string_view Value::Raw() const {
  if (!doc_) return "null";
  const Node& n = doc_->nodes[index_];
  return doc_->input.substr(n.begin, n.end - n.begin);
}

std::size_t Value::Offset() const { return doc_ ? doc_->nodes[index_].begin : 0; }

bool Value::Bool() const { return doc_ && (doc_->nodes[index_].flags & kFlagTrue) != 0; }

std::string_view Value::NumberText() const { return IsNumber() ? Raw() : std::string_view(); }

std::string_view Value::String() const {
  if (!IsString()) return {};
  return doc_->Text(doc_->nodes[index_]);
}

Result<std::int64_t> Value::Int64() const {
  if (!IsNumber()) return Fail(Errorf("json: {} is not a number", KindName(kind())));
  return ParseInt64(NumberText());
}

Result<std::uint64_t> Value::Uint64() const {
  if (!IsNumber()) return Fail(Errorf("json: {} is not a number", KindName(kind())));
  return ParseUint64(NumberText());
}

Result<double> Value::Double() const {
  if (!IsNumber()) return Fail(Errorf("json: {} is not a number", KindName(kind())));
  return ParseDouble(NumberText());
}

std::size_t Value::size() const {
  Kind k = kind();
  return (k == Kind::kArray || k == Kind::kObject) ? doc_->nodes[index_].b : 0;
}

ElementRange Value::Elements() const {
  if (!IsArray()) return ElementRange(doc_, nullptr, 0);
  const Node& n = doc_->nodes[index_];
  return ElementRange(doc_, doc_->kids.data() + n.a, n.b);
}

MemberRange Value::Members() const {
  if (!IsObject()) return MemberRange(doc_, nullptr, 0);
  const Node& n = doc_->nodes[index_];
  return MemberRange(doc_, doc_->kids.data() + n.a, n.b);
}

Member MemberRange::iterator::operator*() const {
  Value key(doc_, kid_[0]);
  return Member{doc_->Text(doc_->nodes[kid_[0]]), key, Value(doc_, kid_[1])};
}

std::optional<Value> Value::Find(std::string_view name) const {
  std::optional<Value> found;
  for (const Member& m : Members()) {
    if (m.key == name || EqualFold(m.key, name)) found = m.value;
  }
  return found;
}

std::optional<Value> Value::FindExact(std::string_view name) const {
  std::optional<Value> found;
  for (const Member& m : Members()) {
    if (m.key == name) found = m.value;
  }
  return found;
}

std::vector<Value> Value::FindAll(std::string_view name) const {
  std::vector<Value> out;
  for (const Member& m : Members()) {
    if (m.key == name) out.push_back(m.value);
  }
  return out;
}

Document::Document() : impl_(std::make_unique<Value::Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::Root() const { return Value(impl_.get(), 0); }
std::string_view Document::Input() const { return impl_->input; }

Result<Document> Parse(std::string_view input, const ParseOptions& options) {
  Document doc;
  doc.impl_->input = input;
  Parser p(doc.impl_.get(), options);
  if (auto st = p.Run(); !st) return Fail(st.error());
  return doc;
}

Result<Document> ParseOwned(std::string input, const ParseOptions& options) {
  Document doc;
  doc.impl_->owned = std::make_unique<std::string>(std::move(input));
  doc.impl_->input = *doc.impl_->owned;
  Parser p(doc.impl_.get(), options);
  if (auto st = p.Run(); !st) return Fail(st.error());
  return doc;
}

bool Valid(std::string_view input, const ParseOptions& options) {
  return Parse(input, options).has_value();
}

}  // namespace tovra::json
