#include "internal/yamlhooks/hooks.h"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "internal/textfmt/quote.h"
#include "internal/yaml/parse.h"
#include "internal/yaml/resolve.h"

namespace tovra::yamlhooks {
namespace {

using yaml::Node;

Error Unextendable(std::string detail) {
  return WrapAs(Error(kErrUnextendableLayout), fmt::format("{}: {}", kErrUnextendableLayout.text, detail));
}

Value Decode(const Node* n, int depth = 0) {
  n = yaml::FollowAlias(n);
  Value v;
  if (!n || depth > 128) return v;
  switch (n->kind) {
    case yaml::Kind::kScalar:
      if (n->tag == "!!null") {
        v.kind = Value::Kind::kNull;
      } else if (n->tag == "!!bool") {
        v.kind = Value::Kind::kBool;
        v.b = n->value == "true" || n->value == "True" || n->value == "TRUE";
      } else if (n->tag == "!!int" && yaml::ParseInt(n->value)) {
        v.kind = Value::Kind::kInt;
        v.i = *yaml::ParseInt(n->value);
      } else if (n->tag == "!!float") {
        v.kind = Value::Kind::kFloat;
        v.f = std::strtod(n->value.c_str(), nullptr);
      } else {
        v.kind = Value::Kind::kString;
        v.text = n->value;
      }
      break;
    case yaml::Kind::kSequence:
      v.kind = Value::Kind::kList;
      for (const Node* c : n->children) v.list.push_back(Decode(c, depth + 1));
      break;
    case yaml::Kind::kMapping:
      v.kind = Value::Kind::kMap;
      for (std::size_t i = 0; i + 1 < n->children.size(); i += 2) {
        const Node* k = yaml::FollowAlias(n->children[i]);
        if (!k || !k->IsScalar() || k->tag != "!!str") v.kind = Value::Kind::kOtherMap;
        v.map[k ? k->value : ""] = Decode(n->children[i + 1], depth + 1);
      }
      break;
    default:
      break;
  }
  return v;
}

std::string Describe(const Node* n) {
  if (!n) return "missing";
  if (n->IsAlias()) return "an alias";
  if (n->style == yaml::Style::kFlow) return "flow style";
  if (n->IsScalar()) return "a scalar " + textfmt::QuoteText(n->value);
  if (n->IsSequence()) return "a list";
  if (n->IsMapping()) return "a mapping";
  return "unknown";
}

bool IsEmptyNull(const Node* n) { return n && n->IsNull() && n->style == yaml::Style::kPlain && n->start.offset == n->end.offset; }
bool IsBlock(const Node* n, yaml::Kind k) { return n && n->kind == k && n->style == yaml::Style::kBlock; }

int MaxLine(const Node* n, int depth = 0) {
  if (!n || depth > 256) return 0;
  int m = n->start.line;
  if (!n->IsAlias()) {
    for (const Node* c : n->children) m = std::max(m, MaxLine(c, depth + 1));
  }
  return m;
}

Result<std::string> RenderValue(const Field& f) {
  if (const auto* s = std::get_if<std::string>(&f.value)) {
    if (s->find_first_of("\r\n") != std::string::npos)
      return Fail(Errorf("yamlhooks: a value with a line break is not rendered: {}", textfmt::QuoteText(*s)));
    // A hook command quotes its program for /bin/sh ('\'' for a quote); the
    // YAML reader misreads the doubled quotes that would need in single
    // quotes, so such a value is written double-quoted.
    if (s->find('\'') != std::string::npos) return DoubleQuoted(*s);
    return SingleQuoted(*s);
  }
  if (const auto* i = std::get_if<std::int64_t>(&f.value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&f.value)) return std::string(*b ? "true" : "false");
  return Fail(Error("yamlhooks: unsupported value type float"));
}

Result<std::string> RenderEntry(const Entry& e, int n, std::string_view nl) {
  if (e.fields.empty()) return Fail(Error("yamlhooks: empty entry"));
  std::string out;
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    auto v = RenderValue(e.fields[i]);
    if (!v) return Fail(v.error());
    out += std::string(static_cast<std::size_t>(i == 0 ? n : n + 2), ' ') + (i == 0 ? "- " : "") + e.fields[i].key + ": " +
           *v + std::string(nl);
  }
  return out;
}

Result<std::string> RenderEvent(std::string_view event, const Entry& e, int n, std::string_view nl) {
  auto entry = RenderEntry(e, n + 2, nl);
  if (!entry) return Fail(entry.error());
  return std::string(static_cast<std::size_t>(n), ' ') + std::string(event) + ":" + std::string(nl) + *entry;
}

std::string JoinLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kNull: return true;
    case Kind::kString: return text == o.text;
    case Kind::kInt: return i == o.i;
    case Kind::kFloat: return f == o.f;
    case Kind::kBool: return b == o.b;
    case Kind::kList: return list == o.list;
    default: return map == o.map;
  }
}

std::string Value::TypeName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kString: return "string";
    case Kind::kInt: return "integer";
    case Kind::kFloat: return "float";
    case Kind::kBool: return "bool";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    default: return "map with non-string keys";
  }
}

Value Entry::Map() const {
  Value v;
  v.kind = Value::Kind::kMap;
  for (const auto& f : fields) {
    Value x;
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      x.kind = Value::Kind::kString;
      x.text = *s;
    } else if (const auto* i = std::get_if<std::int64_t>(&f.value)) {
      x.kind = Value::Kind::kInt;
      x.i = *i;
    } else if (const auto* b = std::get_if<bool>(&f.value)) {
      x.kind = Value::Kind::kBool;
      x.b = *b;
    } else {
      x.kind = Value::Kind::kFloat;
      x.f = std::get<double>(f.value);
    }
    v.map[f.key] = std::move(x);
  }
  return v;
}

bool Entry::Equal(const std::map<std::string, Value>& decoded) const { return Map().map == decoded; }

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

Result<std::string> Render(const std::vector<Registration>& regs) {
  std::string out = "hooks:\n";
  for (const auto& r : regs) {
    auto ev = RenderEvent(r.event, r.entry, 2, "\n");
    if (!ev) return Fail(ev.error());
    out += *ev;
  }
  return out;
}

struct Doc::Impl {
  std::string src;
  std::vector<std::string> lines;
  std::string nl = "\n";
  yaml::Stream stream;
  const Node* root = nullptr;
  const Node* hooks_key = nullptr;
  const Node* hooks_val = nullptr;
  Value decoded;

  std::size_t EndLine(const Node* n, int indent) const {
    std::size_t idx = static_cast<std::size_t>(MaxLine(n));
    while (idx < lines.size()) {
      std::string_view l = lines[idx];
      while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      const auto first = l.find_first_not_of(' ');
      if (first == std::string_view::npos || l.find_first_not_of(" \t") == std::string_view::npos) break;
      if (l[first] == '#') break;
      if (static_cast<int>(first) <= indent) break;
      ++idx;
    }
    return idx;
  }

  std::string AppendAtEnd(std::string_view text) const {
    std::string out = src;
    if (!out.empty() && !out.ends_with('\n')) out += nl;
    out += text;
    return out;
  }

  std::string InsertAfter(std::size_t i, std::string_view text) const {
    if (i >= lines.size() || (i == lines.size() - 1 && lines.back().empty())) return AppendAtEnd(text);
    return JoinLines(lines, 0, i) + "\n" + std::string(text) + JoinLines(lines, i, lines.size());
  }

  Result<std::string> Verify(const std::string& text, const std::function<Status(Value&)>& change) const {
    Value expected = decoded.kind == Value::Kind::kMap ? decoded : Value{.kind = Value::Kind::kMap};
    if (auto st = change(expected); !st) return Fail(st.error());
    auto stream = yaml::ParseStream(text);
    if (!stream) return Fail(Unextendable(fmt::format("the edited document does not parse ({})", stream.error().Text())));
    if (stream->documents.size() != 1)
      return Fail(Unextendable(fmt::format("the edited file holds {} YAML documents", stream->documents.size())));
    const Value got = Decode(stream->documents[0].root());
    if (!(got == expected))
      return Fail(Unextendable("the edit did not round-trip (the insertion would change other values)"));
    return text;
  }
};

Doc::Doc() : impl_(std::make_unique<Impl>()) {}
Doc::~Doc() = default;
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

Result<Doc> Parse(std::string_view src) {
  Doc d;
  auto& m = *d.impl_;
  m.src = std::string(src);
  for (std::size_t from = 0;;) {
    const auto nl = src.find('\n', from);
    m.lines.emplace_back(src.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (src.find("\r\n") != std::string_view::npos) m.nl = "\r\n";
  auto stream = yaml::ParseStream(src);
  if (!stream) return Fail(stream.error());
  m.stream = std::move(*stream);
  const auto& docs = m.stream.documents;
  if (docs.size() > 1) return Fail(Unextendable(fmt::format("{} YAML documents in one file", docs.size())));
  if (docs.empty() || IsEmptyNull(docs[0].root())) return d;
  const Node* root = docs[0].root();
  if (!IsBlock(root, yaml::Kind::kMapping)) return Fail(Unextendable("the top level is not a block mapping"));
  m.decoded = Decode(root);
  if (m.decoded.kind != Value::Kind::kMap) return Fail(Unextendable("the top level has non-string keys"));
  m.root = root;
  for (std::size_t i = 0; i + 1 < root->children.size(); i += 2) {
    const Node* k = root->children[i];
    if (k->IsScalar() && k->value == "hooks") {
      m.hooks_key = k;
      m.hooks_val = root->children[i + 1];
      break;
    }
  }
  return d;
}

Result<std::string> Doc::Append(std::string_view event, const Entry& entry) const {
  const Impl& m = *impl_;
  auto change = [&](Value& top) -> Status {
    auto it = top.map.find("hooks");
    if (it != top.map.end() && it->second.kind != Value::Kind::kNull && it->second.kind != Value::Kind::kMap)
      return Fail(Unextendable(fmt::format("`hooks` decodes as {}", it->second.TypeName())));
    Value& hooks = top.map["hooks"];
    if (hooks.kind == Value::Kind::kNull) hooks = Value{.kind = Value::Kind::kMap};
    auto ev = hooks.map.find(std::string(event));
    if (ev != hooks.map.end() && ev->second.kind != Value::Kind::kNull && ev->second.kind != Value::Kind::kList)
      return Fail(Unextendable(fmt::format("hooks.{} decodes as {}", event, ev->second.TypeName())));
    Value& list = hooks.map[std::string(event)];
    if (list.kind == Value::Kind::kNull) list = Value{.kind = Value::Kind::kList};
    list.list.push_back(entry.Map());
    return {};
  };
  std::string text;
  if (!m.root) {
    auto r = Render({{std::string(event), entry}});
    if (!r) return Fail(r.error());
    std::string block;
    for (char c : *r) block += c == '\n' ? m.nl : std::string(1, c);
    text = m.AppendAtEnd(block);
  } else if (!m.hooks_key) {
    const int c = m.root->column();
    auto ev = RenderEvent(event, entry, c + 1, m.nl);
    if (!ev) return Fail(ev.error());
    text = m.AppendAtEnd(std::string(static_cast<std::size_t>(c - 1), ' ') + "hooks:" + m.nl + *ev);
  } else if (IsEmptyNull(m.hooks_val)) {
    auto ev = RenderEvent(event, entry, m.hooks_key->column() + 1, m.nl);
    if (!ev) return Fail(ev.error());
    text = m.InsertAfter(static_cast<std::size_t>(m.hooks_key->line()), *ev);
  } else if (!IsBlock(m.hooks_val, yaml::Kind::kMapping)) {
    return Fail(Unextendable(fmt::format("`hooks` is not a block mapping ({})", Describe(m.hooks_val))));
  } else {
    const int c = m.hooks_val->column();
    const Node* key = nullptr;
    const Node* val = nullptr;
    for (std::size_t i = 0; i + 1 < m.hooks_val->children.size(); i += 2) {
      const Node* k = m.hooks_val->children[i];
      if (k->IsScalar() && k->value == event) {
        key = k;
        val = m.hooks_val->children[i + 1];
        break;
      }
    }
    if (!key) {
      auto ev = RenderEvent(event, entry, c - 1, m.nl);
      if (!ev) return Fail(ev.error());
      text = m.InsertAfter(m.EndLine(m.hooks_val, c - 1), *ev);
    } else if (IsEmptyNull(val)) {
      auto e = RenderEntry(entry, c + 1, m.nl);
      if (!e) return Fail(e.error());
      text = m.InsertAfter(static_cast<std::size_t>(key->line()), *e);
    } else if (IsBlock(val, yaml::Kind::kSequence)) {
      const int d = val->column() - 1;
      auto e = RenderEntry(entry, d, m.nl);
      if (!e) return Fail(e.error());
      text = m.InsertAfter(m.EndLine(val, d), *e);
    } else {
      return Fail(Unextendable(fmt::format("hooks.{} is not a block list ({})", event, Describe(val))));
    }
  }
  return m.Verify(text, change);
}

Result<std::string> Doc::Replace(std::string_view event, int index, const Entry& entry) const {
  const Impl& m = *impl_;
  if (!m.hooks_val || !m.hooks_val->IsMapping()) return Fail(Unextendable("no hooks mapping"));
  const Node* val = nullptr;
  bool found = false;
  for (std::size_t i = 0; i + 1 < m.hooks_val->children.size(); i += 2) {
    const Node* k = m.hooks_val->children[i];
    if (k->IsScalar() && k->value == event) {
      val = m.hooks_val->children[i + 1];
      found = true;
      break;
    }
  }
  if (!found) return Fail(Unextendable(fmt::format("no hooks.{} list", event)));
  if (!IsBlock(val, yaml::Kind::kSequence))
    return Fail(Unextendable(fmt::format("hooks.{} is not a block list ({})", event, Describe(val))));
  if (index < 0 || static_cast<std::size_t>(index) >= val->children.size())
    return Fail(Errorf("yamlhooks: hooks.{} has no entry {}", event, index));
  const int d = val->column() - 1;
  const Node* item = val->children[static_cast<std::size_t>(index)];
  const std::size_t first = static_cast<std::size_t>(item->line()) - 1;
  auto dash_at = [&] {
    if (!IsBlock(item, yaml::Kind::kMapping) || first >= m.lines.size()) return false;
    const std::string& l = m.lines[first];
    const auto du = static_cast<std::size_t>(d);
    if (l.size() < du + 2) return false;
    for (std::size_t i = 0; i < du; ++i) {
      if (l[i] != ' ') return false;
    }
    return l[du] == '-' && l[du + 1] == ' ';
  };
  if (!dash_at())
    return Fail(Unextendable(fmt::format("hooks.{} entry {} is not a `- key: value` block mapping", event, index + 1)));
  auto rendered = RenderEntry(entry, d, m.nl);
  if (!rendered) return Fail(rendered.error());
  const std::size_t end = m.EndLine(item, d);
  std::string e = *rendered;
  if (end >= m.lines.size()) e.resize(e.size() - m.nl.size());
  std::string text = JoinLines(m.lines, 0, first) + (first > 0 ? "\n" : "") + e + JoinLines(m.lines, end, m.lines.size());
  auto change = [&](Value& top) -> Status {
    auto h = top.map.find("hooks");
    if (h == top.map.end()) return Fail(Unextendable(fmt::format("hooks.{} decodes shorter than it parses", event)));
    auto ev = h->second.map.find(std::string(event));
    if (ev == h->second.map.end() || ev->second.kind != Value::Kind::kList ||
        static_cast<std::size_t>(index) >= ev->second.list.size())
      return Fail(Unextendable(fmt::format("hooks.{} decodes shorter than it parses", event)));
    ev->second.list[static_cast<std::size_t>(index)] = entry.Map();
    return {};
  };
  return m.Verify(text, change);
}

std::vector<std::optional<std::map<std::string, Value>>> Doc::Entries(std::string_view event) const {
  std::vector<std::optional<std::map<std::string, Value>>> out;
  const Value& top = impl_->decoded;
  const auto h = top.map.find("hooks");
  if (h == top.map.end() || h->second.kind != Value::Kind::kMap) return out;
  const auto ev = h->second.map.find(std::string(event));
  if (ev == h->second.map.end() || ev->second.kind != Value::Kind::kList) return out;
  for (const auto& item : ev->second.list) {
    if (item.kind == Value::Kind::kMap) {
      out.emplace_back(item.map);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::optional<std::map<std::string, Value>>>> Doc::Events() const {
  std::map<std::string, std::vector<std::optional<std::map<std::string, Value>>>> out;
  const Value& top = impl_->decoded;
  const auto h = top.map.find("hooks");
  if (h == top.map.end() || h->second.kind != Value::Kind::kMap) return out;
  for (const auto& [k, _] : h->second.map) out[k] = Entries(k);
  return out;
}

}  // namespace tovra::yamlhooks
