#include "internal/config/edit.h"

#include <algorithm>
#include <optional>

#include "internal/yaml/parse.h"
#include "internal/yaml/scalar_writer.h"
#include "internal/yamlredact/redact.h"

namespace tovra::config {
namespace {

using yaml::Node;

// The reader's bounds for configuration text. Duplicate keys are read (and
// every copy of an edited key is changed), as the editor always has.
yaml::ParseOptions EditParseOptions() {
  yaml::ParseOptions o;
  o.allow_duplicate_keys = true;
  return o;
}

bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AtLineStart(std::string_view text, size_t pos) { return pos == 0 || IsBreak(text[pos - 1]); }

// The offset just after the line break that ends the line holding pos, or
// the end of the text (reached_end then says so).
size_t AfterLine(std::string_view text, size_t pos, bool* reached_end) {
  *reached_end = false;
  while (pos < text.size() && !IsBreak(text[pos])) ++pos;
  if (pos >= text.size()) {
    *reached_end = true;
    return text.size();
  }
  if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return pos + 2;
  return pos + 1;
}

struct Splice {
  size_t begin;
  size_t end;
  std::string text;
};

std::string ApplySplices(std::string_view text, std::vector<Splice> splices) {
  std::stable_sort(splices.begin(), splices.end(),
                   [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size() + 64);
  size_t at = 0;
  for (const Splice& s : splices) {
    out.append(text.substr(at, s.begin - at));
    out.append(s.text);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// "key: value" with both written by the scalar writer.
Result<std::string> PairText(const std::string& key, const std::string& value) {
  auto k = yaml::WriteScalar(key);
  if (!k) return Fail(k.error());
  auto v = yaml::WriteScalar(value);
  if (!v) return Fail(v.error());
  return *k + ": " + *v;
}

// The lines of the appended pairs at the given indentation, each ending in eol.
Result<std::string> BlockLines(const TopMapping& m, const std::string& indent,
                               std::string_view eol) {
  std::string out;
  for (const auto& [key, value] : m.appended()) {
    auto pair = PairText(key, value);
    if (!pair) return Fail(pair.error());
    out += indent + *pair;
    out += eol;
  }
  return out;
}

// The comment that ends the line at from (with the blanks before it), or
// nothing when the rest of the line is not a comment.
std::string_view LineComment(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && !IsBreak(text[end])) ++end;
  std::string_view tail = text.substr(from, end - from);
  size_t hash = tail.find_first_not_of(" \t");
  if (hash == std::string_view::npos || tail[hash] != '#' || hash == 0) return {};
  return tail;
}

// The replacement of one value node by a string scalar.
Result<Splice> ReplaceValue(std::string_view text, const Node& key, const Node& value,
                            const std::string& wanted) {
  auto scalar = yaml::WriteScalar(wanted);
  if (!scalar) return Fail(scalar.error());
  Splice s{value.start.offset, value.end.offset, *scalar};
  if (!value.anchor.empty()) s.text = "&" + value.anchor + " " + s.text;
  if (value.style == yaml::Style::kBlock && value.start.line > key.end.line) {
    // A block list or mapping below its key may stand at the key's own
    // indentation ("key:\n- a"), where a scalar may not: the scalar goes
    // after the key's ":" instead (a comment on the key's line goes with the
    // old value).
    size_t p = key.end.offset;
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p < text.size() && text[p] == ':') {
      s.begin = p + 1;
      s.text = " " + s.text + std::string(LineComment(text, p + 1));
      return s;
    }
  }
  if (value.kind == yaml::Kind::kScalar &&
      (value.style == yaml::Style::kLiteral || value.style == yaml::Style::kFolded)) {
    // A block scalar's content runs through its final line breaks (and blank
    // lines); those stay, so the next line keeps its place.
    size_t floor = value.value_start.offset + 1;
    while (s.end > floor && (IsBlank(text[s.end - 1]) || IsBreak(text[s.end - 1]))) --s.end;
    // A comment on the header line stays with the key.
    size_t header = floor;
    while (header < text.size() && std::string_view("0123456789+-").find(text[header]) !=
                                       std::string_view::npos) {
      ++header;
    }
    s.text += LineComment(text, header);
  }
  if (s.begin == s.end) {
    // A value written as nothing: after "key:" it needs a blank; without the
    // ":" (a flow entry written as a bare key) it needs both.
    size_t p = s.begin;
    while (p > 0 && IsBlank(text[p - 1])) --p;
    if (p > 0 && text[p - 1] == ':') {
      if (p == s.begin) s.text = " " + s.text;
    } else {
      s.text = ": " + s.text;
    }
  }
  return s;
}

// The indentation of the mapping's keys: the blanks before its last key when
// nothing else stands before it on its line, else none.
std::string KeyIndent(std::string_view text, const Node& mapping) {
  const Node* last_key = mapping.children[mapping.children.size() - 2];
  size_t pos = last_key->start.offset;
  size_t line = pos;
  while (line > 0 && !IsBreak(text[line - 1])) --line;
  std::string_view before = text.substr(line, pos - line);
  if (before.find_first_not_of(' ') != std::string_view::npos) return "";
  return std::string(before);
}

std::string_view LineEnding(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The changes of the edit as splices of the text holding the document.
Result<std::vector<Splice>> MappingSplices(std::string_view text, const Node& root,
                                           const TopMapping& m) {
  std::vector<Splice> splices;
  for (const TopMapping::Replacement& r : m.replacements()) {
    auto s = ReplaceValue(text, *r.key, *r.value, r.text);
    if (!s) return Fail(s.error());
    splices.push_back(std::move(*s));
  }
  if (m.appended().empty()) return splices;
  std::string_view eol = LineEnding(text);
  if (root.style == yaml::Style::kFlow) {
    std::string add;
    for (const auto& [key, value] : m.appended()) {
      auto pair = PairText(key, value);
      if (!pair) return Fail(pair.error());
      if (!add.empty() || !root.children.empty()) add += ", ";
      add += *pair;
    }
    size_t at = root.children.empty() ? root.value_start.offset + 1 : root.children.back()->end.offset;
    splices.push_back(Splice{at, at, add});
    return splices;
  }
  auto lines = BlockLines(m, KeyIndent(text, root), eol);
  if (!lines) return Fail(lines.error());
  size_t at = root.children.back()->end.offset;
  bool reached_end = false;
  if (!AtLineStart(text, at)) at = AfterLine(text, at, &reached_end);
  std::string add = reached_end ? std::string(eol) + *lines : *lines;
  splices.push_back(Splice{at, at, add});
  return splices;
}

// A document whose top value is null (written or not) becomes a mapping of
// the appended pairs, written where the null was.
Result<std::vector<Splice>> NullRootSplices(std::string_view text, const Node& root,
                                            const TopMapping& m) {
  std::string_view eol = LineEnding(text);
  auto lines = BlockLines(m, "", eol);
  if (!lines) return Fail(lines.error());
  std::string add = *lines;
  size_t begin = root.start.offset;
  size_t end = root.end.offset;
  if (begin < end) {
    // "~", "null" or a tag written in place of the mapping.
    if (end < text.size()) add.resize(add.size() - eol.size());
    if (!AtLineStart(text, begin)) add = std::string(eol) + add;
    return std::vector<Splice>{Splice{begin, end, add}};
  }
  bool reached_end = false;
  size_t at = AtLineStart(text, begin) ? begin : AfterLine(text, begin, &reached_end);
  if (reached_end && !AtLineStart(text, at)) add = std::string(eol) + add;
  return std::vector<Splice>{Splice{at, at, add}};
}

std::optional<std::string> KeyText(const Node* key) {
  if (key->IsScalar()) return key->value;
  return std::nullopt;
}

// Reads the edited text again and checks that it holds what the edit meant:
// the same documents, the same keys in the same order plus the new ones at
// the end, every changed key a string with the wanted text, and every other
// scalar value as it was. Any other outcome is a fault of the splice and
// must never reach the file.
Status Verify(std::string_view edited, size_t documents, const Node& before,
              const TopMapping& m) {
  const Error fault(
      "the edited config did not read back as the edit wrote it, so it is not written");
  auto s = yaml::ParseStream(edited, EditParseOptions());
  if (!s || s->documents.size() != documents) return Fail(fault);
  const Node& after = *s->documents[0].root();
  if (!after.IsMapping()) return Fail(fault);
  size_t old_pairs = before.children.size() / 2;
  if (after.children.size() / 2 != old_pairs + m.appended().size()) return Fail(fault);

  auto wanted = [&](const Node* old_value) -> const std::string* {
    for (const TopMapping::Replacement& r : m.replacements()) {
      if (r.value == old_value) return &r.text;
    }
    return nullptr;
  };
  auto is_string = [](const Node* n, const std::string& text) {
    return n->IsScalar() && n->tag == "!!str" && n->value == text;
  };
  for (size_t i = 0; i < old_pairs; ++i) {
    const Node* ok = before.children[2 * i];
    const Node* ov = before.children[2 * i + 1];
    const Node* nk = after.children[2 * i];
    const Node* nv = after.children[2 * i + 1];
    if (KeyText(ok) != KeyText(nk) || ok->kind != nk->kind) return Fail(fault);
    if (const std::string* w = wanted(ov)) {
      if (!is_string(nv, *w)) return Fail(fault);
    } else if (ov->IsScalar() &&
               (!nv->IsScalar() || nv->tag != ov->tag || nv->value != ov->value)) {
      return Fail(fault);
    } else if (ov->kind != nv->kind) {
      return Fail(fault);
    }
  }
  for (size_t j = 0; j < m.appended().size(); ++j) {
    const Node* nk = after.children[2 * (old_pairs + j)];
    const Node* nv = after.children[2 * (old_pairs + j) + 1];
    if (!is_string(nk, m.appended()[j].first) || !is_string(nv, m.appended()[j].second)) {
      return Fail(fault);
    }
  }
  return {};
}

const Node& EmptyMapping() {
  static const Node empty = [] {
    Node n;
    n.kind = yaml::Kind::kMapping;
    n.style = yaml::Style::kBlock;
    n.tag = "!!map";
    return n;
  }();
  return empty;
}

}  // namespace

void TopMapping::SetTopLevelString(std::string_view key, std::string_view value) {
  bool matched = false;
  for (size_t i = 0; i + 1 < node_->children.size(); i += 2) {
    const Node* k = node_->children[i];
    if (!k->IsScalar() || k->value != key) continue;
    matched = true;
    const Node* v = node_->children[i + 1];
    auto it = std::find_if(replacements_.begin(), replacements_.end(),
                           [&](const Replacement& r) { return r.value == v; });
    if (it != replacements_.end()) {
      it->text = std::string(value);
    } else {
      replacements_.push_back(Replacement{k, v, std::string(value)});
    }
  }
  for (auto& [k, v] : appended_) {
    if (k == key) {
      v = std::string(value);
      matched = true;
    }
  }
  if (!matched) appended_.emplace_back(std::string(key), std::string(value));
}

std::string NoDocumentText(std::string_view bytes) {
  std::string text = yaml::Utf8Text(bytes);
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return "";
  if (text.back() != '\n') text.push_back('\n');
  return text;
}

Result<std::string> EditFirstDocument(std::string_view bytes, const EditFunc& edit) {
  auto stream = yaml::ParseStream(bytes, EditParseOptions());
  if (!stream) return Fail(yamlredact::Error(stream.error()));
  const std::string& text = stream->text;

  if (stream->documents.empty()) {
    TopMapping m(EmptyMapping());
    if (auto st = edit(m); !st) return Fail(st.error());
    std::string out = NoDocumentText(bytes);
    if (m.appended().empty()) return out + "{}\n";
    auto lines = BlockLines(m, "", "\n");
    if (!lines) return Fail(lines.error());
    out += *lines;
    if (auto st = Verify(out, 1, EmptyMapping(), m); !st) return Fail(st.error());
    return out;
  }

  const Node& root = *stream->documents[0].root();
  bool null_root = root.IsNull();
  if (!null_root && !root.IsMapping()) return Fail(Error(kErrTopNotMapping));
  TopMapping m(null_root ? EmptyMapping() : root);
  if (auto st = edit(m); !st) return Fail(st.error());
  if (m.replacements().empty() && m.appended().empty()) return text;

  auto splices = null_root ? NullRootSplices(text, root, m) : MappingSplices(text, root, m);
  if (!splices) return Fail(splices.error());
  std::string out = ApplySplices(text, std::move(*splices));
  if (auto st = Verify(out, stream->documents.size(), m.node(), m); !st) return Fail(st.error());
  return out;
}

Result<std::string> WithToken(std::string_view bytes, std::string_view token) {
  return EditFirstDocument(bytes, [&](TopMapping& m) -> Status {
    m.SetTopLevelString("token", token);
    return {};
  });
}

Result<std::string> WithTenantPinOrgID(std::string_view bytes, std::string_view org_id) {
  return EditFirstDocument(bytes, [&](TopMapping& m) -> Status {
    m.SetTopLevelString("tenant_pin_org_id", org_id);
    return {};
  });
}

}  // namespace tovra::config
