#include "internal/yaml/parse.h"

#include <libfyaml.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/textfmt/quote.h"
#include "internal/textfmt/utf8.h"
#include "internal/yaml/resolve.h"

namespace tovra::yaml {

const Node* FollowAlias(const Node* node, int max_steps) {
  for (int i = 0; i < max_steps && node != nullptr && node->IsAlias() && node->target != nullptr;
       ++i) {
    node = node->target;
  }
  return node;
}

std::string Utf8Text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  bool little = bytes.starts_with("\xFF\xFE");
  bool big = bytes.starts_with("\xFE\xFF");
  if (!little && !big) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  size_t n = (bytes.size() - 2) / 2;
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(2 + 2 * k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
      char32_t v = unit(2 + 2 * (k + 1));
      if (v >= 0xDC00 && v < 0xE000) {
        textfmt::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    textfmt::AppendUTF8(out, u);
  }
  return out;
}

namespace {

// Line starts of the text, and line/column of any offset. Queries are
// expected to move forward mostly; the last answer is kept so a forward
// query on the same line costs only the bytes in between.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        starts_.push_back(i + 1);
      } else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) {
        starts_.push_back(i + 1);
      }
    }
  }

  Position At(size_t offset) {
    offset = std::min(offset, text_.size());
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    size_t line = static_cast<size_t>(it - starts_.begin()) - 1;
    size_t from = starts_[line];
    int column = 1;
    if (have_cache_ && cache_.line == static_cast<int>(line) + 1 && cache_.offset <= offset) {
      from = cache_.offset;
      column = cache_.column;
    }
    for (size_t i = from; i < offset; ++i) {
      // Count characters: every byte that does not continue a UTF-8 sequence.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    cache_ = Position{offset, static_cast<int>(line) + 1, column};
    have_cache_ = true;
    return cache_;
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
  Position cache_;
  bool have_cache_ = false;
};

bool Printable(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// libfyaml stops without a diagnostic at a NUL byte, at bytes that are not
// UTF-8 and at some control characters, so that the text after them would
// silently not be read. Such text is refused before it reaches the parser.
std::optional<Error> CheckCharacters(std::string_view text, LineIndex& lines) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    textfmt::DecodedRune r = textfmt::DecodeRune(text.substr(i));
    if (!r.valid) {
      return Errorf("yaml: line {}: invalid UTF-8 byte sequence", lines.At(i).line);
    }
    if (!Printable(r.rune)) {
      return Errorf("yaml: line {}: control characters are not allowed", lines.At(i).line);
    }
    i += r.size;
  }
  return std::nullopt;
}

void DiscardOutput(struct fy_diag*, void*, const char*, size_t) {}

std::string TokenText(fy_token* token) {
  if (token == nullptr) return {};
  size_t len = 0;
  const char* p = fy_token_get_text(token, &len);
  if (p == nullptr) return {};
  return std::string(p, len);
}

// The byte range libfyaml gives for a token's content, if it has one.
bool TokenRange(fy_token* token, size_t* begin, size_t* end) {
  if (token == nullptr) return false;
  const fy_mark* s = fy_token_start_mark(token);
  const fy_mark* e = fy_token_end_mark(token);
  if (s == nullptr || e == nullptr) return false;
  *begin = s->input_pos;
  *end = e->input_pos;
  return *end >= *begin;
}

std::string TokenComment(fy_token* token, fy_comment_placement where) {
  if (token == nullptr) return {};
  std::string buf(64 * 1024, '\0');
  const char* c = fy_token_get_comment(token, buf.data(), buf.size(), where);
  if (c == nullptr) return {};
  return std::string(c);
}

Style ScalarStyle(fy_token* token) {
  if (token == nullptr) return Style::kPlain;
  switch (fy_token_scalar_style(token)) {
    case FYSS_SINGLE_QUOTED:
      return Style::kSingleQuoted;
    case FYSS_DOUBLE_QUOTED:
      return Style::kDoubleQuoted;
    case FYSS_LITERAL:
      return Style::kLiteral;
    case FYSS_FOLDED:
      return Style::kFolded;
    default:
      return Style::kPlain;
  }
}

struct EventDeleter {
  fy_parser* parser;
  void operator()(fy_event* e) const { fy_parser_event_free(parser, e); }
};
using EventPtr = std::unique_ptr<fy_event, EventDeleter>;

}  // namespace

// Turns the events of one document into its node tree, enforcing the bounds.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, LineIndex& lines, const ParseOptions& options,
                  size_t last_end)
      : text_(text), lines_(lines), options_(options), last_end_(last_end) {}

  void Begin(fy_event* e) {
    fy_token* t = fy_event_get_token(e);
    size_t b, en;
    if (!e->document_start.implicit && TokenRange(t, &b, &en)) {
      doc_.explicit_start_ = true;
      doc_.start_ = lines_.At(b);
      last_end_ = std::max(last_end_, en);
      has_start_ = true;
    }
  }

  // Handles one event inside the document; returns an error to stop.
  std::optional<Error> Event(fy_event* e) {
    switch (e->type) {
      case FYET_SCALAR:
        return Scalar(e);
      case FYET_ALIAS:
        return Alias(e);
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START:
        return StartCollection(e);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        return EndCollection(e);
      default:
        return Errorf("yaml: unexpected {} event inside a document",
                      fy_event_type_get_text(e->type));
    }
  }

  Result<Document> Finish() {
    if (!stack_.empty() || doc_.root_ == nullptr) {
      return Fail("yaml: a document ended before its content was complete");
    }
    if (!has_start_) doc_.start_ = doc_.root_->start;
    return std::move(doc_);
  }

  size_t last_end() const { return last_end_; }

 private:
  struct Frame {
    Node* node;
    uint64_t size = 1;  // nodes of the value with every alias expanded
    std::unordered_map<std::string, int> keys;  // tag + "\0" + text -> line
  };

  struct Props {
    bool any = false;
    size_t begin = 0;
    size_t end = 0;
  };

  Props ReadProps(fy_event* e, Node& n) {
    Props p;
    fy_token* anchor = fy_event_get_anchor_token(e);
    fy_token* tag = fy_event_get_tag_token(e);
    size_t b, en;
    if (anchor != nullptr) {
      n.anchor = TokenText(anchor);
      if (TokenRange(anchor, &b, &en)) {
        // The range is the name; the "&" is the byte before it.
        Include(p, b > 0 ? b - 1 : b, en);
      }
    }
    if (tag != nullptr) {
      n.tag = ShortTag(TokenText(tag));
      n.tag_explicit = true;
      if (TokenRange(tag, &b, &en)) Include(p, b, en);
      // "!" alone leaves the type to the usual resolution.
      if (n.tag == "!") {
        n.tag.clear();
        n.tag_explicit = false;
      }
    }
    return p;
  }

  static void Include(Props& p, size_t b, size_t e) {
    if (!p.any) {
      p.any = true;
      p.begin = b;
      p.end = e;
    } else {
      p.begin = std::min(p.begin, b);
      p.end = std::max(p.end, e);
    }
  }

  // Where a value written as nothing sits: just after the ":", "-" or "?"
  // that introduced it when that indicator follows, else where the previous
  // token ended.
  size_t EmptyValueOffset(size_t from) const {
    size_t i = from;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    if (i < text_.size() && (text_[i] == ':' || text_[i] == '-' || text_[i] == '?')) {
      if (i + 1 >= text_.size() || std::string_view(" \t\r\n,]}").find(text_[i + 1]) !=
                                       std::string_view::npos) {
        return i + 1;
      }
    }
    return from;
  }

  // The "|" or ">" that starts a block scalar whose content begins at limit.
  size_t BlockIndicator(size_t from, size_t limit) const {
    size_t i = from;
    while (i < limit) {
      char c = text_[i];
      if (c == '|' || c == '>') return i;
      if (c == '#' && (i == 0 || text_[i - 1] == ' ' || text_[i - 1] == '\t' ||
                       text_[i - 1] == '\n' || text_[i - 1] == '\r')) {
        while (i < limit && text_[i] != '\n' && text_[i] != '\r') ++i;
        continue;
      }
      ++i;
    }
    return limit;
  }

  Node& NewNode(Kind kind) {
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    return n;
  }

  void SetComments(Node& n, fy_token* token) {
    if (!options_.comments) return;
    n.comment_top = TokenComment(token, fycp_top);
    n.comment_right = TokenComment(token, fycp_right);
    n.comment_bottom = TokenComment(token, fycp_bottom);
  }

  std::optional<Error> Scalar(fy_event* e) {
    Node& n = NewNode(Kind::kScalar);
    Props props = ReadProps(e, n);
    fy_token* value = fy_event_get_token(e);
    n.style = ScalarStyle(value);
    n.value = TokenText(value);
    SetComments(n, value);
    size_t after_props = std::max(last_end_, props.any ? props.end : 0);
    size_t b, en;
    size_t vstart, vend;
    if (TokenRange(value, &b, &en)) {
      switch (n.style) {
        case Style::kSingleQuoted:
        case Style::kDoubleQuoted: {
          char q = n.style == Style::kSingleQuoted ? '\'' : '"';
          bool quoted = b > 0 && text_[b - 1] == q && en < text_.size() && text_[en] == q;
          vstart = quoted ? b - 1 : b;
          vend = quoted ? en + 1 : en;
          break;
        }
        case Style::kLiteral:
        case Style::kFolded:
          vstart = BlockIndicator(after_props, b);
          vend = en;
          break;
        default:
          vstart = b;
          vend = en;
      }
    } else if (props.any) {
      vstart = vend = props.end;
    } else {
      vstart = vend = EmptyValueOffset(last_end_);
    }
    size_t start = props.any ? std::min(props.begin, vstart) : vstart;
    n.start = lines_.At(start);
    n.value_start = start == vstart ? n.start : lines_.At(vstart);
    n.end = lines_.At(vend);
    last_end_ = std::max(last_end_, vend);
    if (n.tag.empty()) {
      n.tag = n.style == Style::kPlain ? std::string(ResolvePlain(n.value)) : "!!str";
    }
    if (!n.anchor.empty()) anchors_[n.anchor] = &n;
    return AddChild(n, 1);
  }

  std::optional<Error> Alias(fy_event* e) {
    Node& n = NewNode(Kind::kAlias);
    fy_token* token = fy_event_get_token(e);
    n.value = TokenText(token);
    SetComments(n, token);
    size_t b = last_end_, en = last_end_;
    if (TokenRange(token, &b, &en) && b > 0 && text_[b - 1] == '*') --b;
    n.start = n.value_start = lines_.At(b);
    n.end = lines_.At(en);
    last_end_ = std::max(last_end_, en);
    auto it = anchors_.find(n.value);
    if (it == anchors_.end()) {
      return Errorf("yaml: line {}: unknown anchor '{}' referenced", n.line(), n.value);
    }
    n.target = it->second;
    auto size = sizes_.find(n.target);
    if (size == sizes_.end()) {
      return Errorf("yaml: line {}: anchor '{}' value contains itself", n.line(), n.value);
    }
    alias_nodes_ = SaturatingAdd(alias_nodes_, size->second);
    if (alias_nodes_ > options_.max_alias_nodes) {
      return Errorf(
          "yaml: line {}: document contains excessive aliasing (aliases stand for more than {} "
          "nodes)",
          n.line(), options_.max_alias_nodes);
    }
    return AddChild(n, size->second);
  }

  std::optional<Error> StartCollection(fy_event* e) {
    bool mapping = e->type == FYET_MAPPING_START;
    Node& n = NewNode(mapping ? Kind::kMapping : Kind::kSequence);
    Props props = ReadProps(e, n);
    fy_token* token = fy_event_get_token(e);
    SetComments(n, token);
    n.style = fy_event_get_node_style(e) == FYNS_FLOW ? Style::kFlow : Style::kBlock;
    size_t b, en;
    size_t after_props = std::max(last_end_, props.any ? props.end : 0);
    size_t vstart = after_props;
    if (TokenRange(token, &b, &en)) {
      vstart = b;
      if (n.style == Style::kFlow) last_end_ = std::max(last_end_, en);
    }
    last_end_ = std::max(last_end_, after_props);
    size_t start = props.any ? std::min(props.begin, vstart) : vstart;
    n.start = lines_.At(start);
    n.value_start = start == vstart ? n.start : lines_.At(vstart);
    n.end = n.value_start;
    if (n.tag.empty()) n.tag = mapping ? "!!map" : "!!seq";
    if (!n.anchor.empty()) anchors_[n.anchor] = &n;
    if (static_cast<int>(stack_.size()) + 1 > options_.max_depth) {
      return Errorf("yaml: line {}: the document nests deeper than {} levels", n.line(),
                    options_.max_depth);
    }
    stack_.push_back(Frame{&n});
    return std::nullopt;
  }

  std::optional<Error> EndCollection(fy_event* e) {
    if (stack_.empty()) return Error("yaml: a collection ended that was never started");
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Node& n = *frame.node;
    if (n.IsMapping() && n.children.size() % 2 != 0) {
      return Errorf("yaml: line {}: a mapping key has no value", n.line());
    }
    size_t b, en;
    if (n.style == Style::kFlow && TokenRange(fy_event_get_token(e), &b, &en)) {
      n.end = lines_.At(en);
    } else if (!n.children.empty()) {
      n.end = n.children.back()->end;
      const Node* first = n.children.front();
      if (first->start.offset < n.value_start.offset) {
        bool no_props = n.start.offset == n.value_start.offset;
        n.value_start = first->start;
        if (no_props) n.start = first->start;
      }
    }
    last_end_ = std::max(last_end_, n.end.offset);
    return AddChild(n, frame.size);
  }

  static uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }

  std::optional<Error> AddChild(Node& n, uint64_t size) {
    sizes_[&n] = size;
    if (stack_.empty()) {
      if (doc_.root_ != nullptr) return Error("yaml: a document holds more than one top value");
      doc_.root_ = &n;
      return std::nullopt;
    }
    Frame& parent = stack_.back();
    parent.size = SaturatingAdd(parent.size, size);
    Node& p = *parent.node;
    bool is_key = p.IsMapping() && p.children.size() % 2 == 0;
    p.children.push_back(&n);
    if (is_key && n.IsScalar() && !options_.allow_duplicate_keys) {
      std::string id = n.tag + '\0' + n.value;
      auto [it, fresh] = parent.keys.emplace(std::move(id), n.line());
      if (!fresh) {
        return Errorf("yaml: line {}: mapping key {} already defined at line {}", n.line(),
                      textfmt::QuoteText(n.value), it->second);
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  LineIndex& lines_;
  const ParseOptions& options_;
  size_t last_end_;
  bool has_start_ = false;
  Document doc_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Node*> anchors_;
  std::unordered_map<const Node*, uint64_t> sizes_;
  uint64_t alias_nodes_ = 0;
};

struct Reader::Impl {
  std::string text;
  ParseOptions options;
  LineIndex lines{std::string_view()};
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  std::optional<Error> failed;
  bool done = false;
  size_t last_end = 0;

  Impl(std::string_view input, ParseOptions opts)
      : text(input.starts_with("\xFF\xFE") || input.starts_with("\xFE\xFF") ? Utf8Text(input)
                                                                            : std::string(input)),
        options(opts),
        lines(text) {
    if (auto bad = CheckCharacters(text, lines)) {
      failed = std::move(*bad);
      return;
    }
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = DiscardOutput;
    dcfg.colorize = false;
    diag = fy_diag_create(&dcfg);
    if (diag == nullptr) {
      failed = Error("yaml: cannot create the reader's diagnostics");
      return;
    }
    fy_diag_set_collect_errors(diag, true);
    fy_parse_cfg cfg{};
    unsigned flags = FYPCF_QUIET | FYPCF_DISABLE_MMAP_OPT;
    if (options.comments) flags |= FYPCF_PARSE_COMMENTS;
    cfg.flags = static_cast<fy_parse_cfg_flags>(flags);
    cfg.diag = diag;
    parser = fy_parser_create(&cfg);
    if (parser == nullptr || fy_parser_set_string(parser, text.data(), text.size()) != 0) {
      failed = Error("yaml: cannot create the reader");
    }
  }

  ~Impl() {
    if (parser != nullptr) fy_parser_destroy(parser);
    if (diag != nullptr) fy_diag_destroy(diag);
  }

  Error ParserError() {
    void* it = nullptr;
    while (fy_diag_error* de = fy_diag_errors_iterate(diag, &it)) {
      if (de->type != FYET_ERROR || de->msg == nullptr) continue;
      if (de->line > 0) return Errorf("yaml: line {}: {}", de->line, de->msg);
      return Errorf("yaml: {}", de->msg);
    }
    return Error("yaml: the text could not be read");
  }

  EventPtr NextEvent() { return EventPtr(fy_parser_parse(parser), EventDeleter{parser}); }

  Result<std::optional<Document>> Next() {
    if (failed) return Fail(*failed);
    if (done) return std::optional<Document>();
    auto fail = [&](Error err) -> Result<std::optional<Document>> {
      failed = err;
      return Fail(std::move(err));
    };
    for (;;) {
      EventPtr e = NextEvent();
      if (!e || fy_parser_get_stream_error(parser)) return fail(ParserError());
      switch (e->type) {
        case FYET_STREAM_START:
          continue;
        case FYET_STREAM_END: {
          const fy_mark* m = fy_event_start_mark(e.get());
          if (m == nullptr || m->input_pos != text.size()) {
            return fail(Errorf("yaml: line {}: the reader stopped before the end of the text",
                               lines.At(m == nullptr ? 0 : m->input_pos).line));
          }
          done = true;
          return std::optional<Document>();
        }
        case FYET_DOCUMENT_START:
          return ReadDocument(e.get(), fail);
        default:
          return fail(Errorf("yaml: unexpected {} event between documents",
                             fy_event_type_get_text(e->type)));
      }
    }
  }

  template <class FailFn>
  Result<std::optional<Document>> ReadDocument(fy_event* start, FailFn& fail) {
    DocumentBuilder builder(text, lines, options, last_end);
    builder.Begin(start);
    for (;;) {
      EventPtr e = NextEvent();
      if (!e || fy_parser_get_stream_error(parser)) return fail(ParserError());
      if (e->type == FYET_DOCUMENT_END) {
        last_end = builder.last_end();
        Result<Document> doc = builder.Finish();
        if (!doc) return fail(doc.error());
        return std::optional<Document>(std::move(*doc));
      }
      if (auto err = builder.Event(e.get())) return fail(std::move(*err));
    }
  }
};

Reader::Reader(std::string_view text, ParseOptions options)
    : impl_(std::make_unique<Impl>(text, options)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<std::optional<Document>> Reader::Next() { return impl_->Next(); }
const std::string& Reader::text() const { return impl_->text; }

Result<Stream> ParseStream(std::string_view text, ParseOptions options) {
  Reader reader(text, options);
  Stream stream;
  for (;;) {
    Result<std::optional<Document>> doc = reader.Next();
    if (!doc) return Fail(doc.error());
    if (!doc->has_value()) break;
    stream.documents.push_back(std::move(**doc));
  }
  stream.text = reader.text();
  return stream;
}

Result<Stream> ParseFirst(std::string_view text, ParseOptions options) {
  Reader reader(text, options);
  Stream stream;
  Result<std::optional<Document>> doc = reader.Next();
  if (!doc) return Fail(doc.error());
  if (doc->has_value()) stream.documents.push_back(std::move(**doc));
  stream.text = reader.text();
  return stream;
}

}  // namespace tovra::yaml
