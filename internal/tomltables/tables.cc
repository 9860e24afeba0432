#include "internal/tomltables/tables.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "internal/textfmt/quote.h"
#include "internal/textfmt/utf8.h"

namespace tovra::tomltables {
namespace {

Error NotArray(std::string detail) {
  return WrapAs(Error(kErrNotArrayOfTables), fmt::format("{}: {}", kErrNotArrayOfTables.text, detail));
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string KeyList(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i];
  return out + "]";
}

std::string TypeName(const Value& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "literal string";
    case 2: return "integer";
    case 3: return "float";
    case 4: return "bool";
    default: return std::get<Other>(v).type;
  }
}

Value FromNode(const toml::node& n) {
  if (const auto* s = n.as_string()) return std::string(s->get());
  if (const auto* i = n.as_integer()) return static_cast<std::int64_t>(i->get());
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  if (n.is_array()) return Other{"list"};
  if (n.is_table()) return Other{"table"};
  if (n.is_date()) return Other{"local date"};
  if (n.is_time()) return Other{"local time"};
  return Other{"date-time"};
}

std::string FloatText(double d) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos && std::isfinite(d)) s += ".0";
  return s;
}

Result<std::string> RenderValue(const Value& v) {
  switch (v.index()) {
    case 0:
      return BasicString(std::get<std::string>(v));
    case 1: {
      const auto& t = std::get<Literal>(v).text;
      if (!LiteralOK(t)) return Fail(Errorf("value {} cannot be a TOML literal string", textfmt::QuoteText(t)));
      return "'" + t + "'";
    }
    case 2:
      return std::to_string(std::get<std::int64_t>(v));
    case 3:
      return FloatText(std::get<double>(v));
    case 4:
      return std::string(std::get<bool>(v) ? "true" : "false");
    default:
      return Fail(Errorf("unsupported value type {}", TypeName(v)));
  }
}

// Whether one line (line ending stripped) is a header line of the array.
bool IsArrayHeader(std::string_view line, std::string_view header) {
  auto skip = [&](std::size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
  };
  std::size_t i = skip(0);
  if (line.substr(i, 2) != "[[") return false;
  i = skip(i + 2);
  if (line.substr(i, header.size()) != header) return false;
  i = skip(i + header.size());
  if (line.substr(i, 2) != "]]") return false;
  i = skip(i + 2);
  return i == line.size() || line[i] == '#';
}

std::vector<Span> HeaderSpans(std::string_view raw, std::string_view header) {
  std::vector<Span> spans;
  bool open = false;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto nl = raw.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '[') {
      if (open) spans.back().end = pos;
      open = IsArrayHeader(line, header);
      if (open) spans.push_back(Span{pos, 0, {}});
    }
    pos = next;
  }
  if (open) spans.back().end = raw.size();
  return spans;
}

bool ScalarEqual(const Value& existing, const Value& wanted) {
  if (const auto* s = std::get_if<std::string>(&wanted)) {
    const auto* e = std::get_if<std::string>(&existing);
    return e && *e == *s;
  }
  if (const auto* l = std::get_if<Literal>(&wanted)) {
    const auto* e = std::get_if<std::string>(&existing);
    return e && *e == l->text;
  }
  if (const auto* i = std::get_if<std::int64_t>(&wanted)) {
    const auto* e = std::get_if<std::int64_t>(&existing);
    return e && *e == *i;
  }
  if (const auto* f = std::get_if<double>(&wanted)) {
    const auto* e = std::get_if<double>(&existing);
    return e && *e == *f;  // a NaN is never equal
  }
  if (const auto* b = std::get_if<bool>(&wanted)) {
    const auto* e = std::get_if<bool>(&existing);
    return e && *e == *b;
  }
  return false;
}

}  // namespace

std::string BasicString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto d = textfmt::DecodeRune(text);
    const char32_t c = d.valid ? d.rune : 0xFFFD;
    switch (c) {
      case 0x08: out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          textfmt::AppendUTF8(out, c);
        }
    }
    text.remove_prefix(d.size);
  }
  return out + "\"";
}

bool LiteralOK(std::string_view text) {
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '\'' || b == 0x7F || (b < 0x20 && ch != '\t')) return false;
  }
  return true;
}

std::string String(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<Literal>(&v)) return l->text;
  return "";
}

std::pair<std::int64_t, bool> Int(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return {*i, true};
  return {0, false};
}

std::pair<double, bool> Float(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return {static_cast<double>(*i), true};
  if (const auto* f = std::get_if<double>(&v)) return {*f, true};
  return {0, false};
}

Result<std::string> Variant::Render(const Table& t) const {
  for (const auto& [k, _] : t) {
    if (std::ranges::find(keys, k) == keys.end())
      return Fail(Errorf("tomltables: key {} is not one of the {} keys {}", textfmt::QuoteText(k), name, KeyList(keys)));
  }
  std::string out = "[[" + header + "]]\n";
  for (const auto& k : keys) {
    const auto it = t.find(k);
    if (it == t.end()) return Fail(Errorf("tomltables: {} table is missing key {}", name, textfmt::QuoteText(k)));
    auto v = RenderValue(it->second);
    if (!v) return Fail(WrapAs(v.error(), fmt::format("tomltables: key {}: {}", textfmt::QuoteText(k), v.error().Text())));
    out += k + " = " + *v + "\n";
  }
  return out;
}

bool Variant::Equal(const Table& existing, const Table& wanted) const {
  if (existing.size() != wanted.size()) return false;
  for (const auto& [k, v] : wanted) {
    const auto it = existing.find(k);
    if (it == existing.end() || !ScalarEqual(it->second, v)) return false;
  }
  return true;
}

Variant::Armed Variant::SectionArmed(const std::vector<Span>& spans) const {
  const auto& allowed = allowed_keys ? *allowed_keys : keys;
  std::set<std::string> foreign;
  for (const auto& s : spans) {
    for (const auto& [k, _] : s.table) {
      if (std::ranges::find(allowed, k) == allowed.end()) foreign.insert(k);
    }
  }
  return {foreign.empty(), {foreign.begin(), foreign.end()}};
}

Result<Document> Parse(std::string_view raw, const Variant& v) {
  Document d;
  d.variant_ = v;
  d.raw_ = std::string(raw);
  std::optional<std::vector<Table>> decoded;
  if (!Blank(raw)) {
    toml::table root;
    try {
      root = toml::parse(raw);
    } catch (const toml::parse_error& e) {
      return Fail(Errorf("tomltables: {}", e.description()));
    }
    const toml::node* cur = &root;
    bool present = true;
    std::size_t from = 0;
    while (true) {
      const auto dot = v.header.find('.', from);
      const std::string part = v.header.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      const toml::table* tbl = cur->as_table();
      const toml::node* next = tbl ? tbl->get(part) : nullptr;
      if (!next) {
        present = false;
        break;
      }
      cur = next;
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    if (present) {
      const toml::array* arr = cur->as_array();
      if (!arr) return Fail(NotArray(fmt::format("{} is not an array", v.header)));
      decoded.emplace();
      for (const toml::node& el : *arr) {
        const toml::table* t = el.as_table();
        if (!t) return Fail(NotArray(fmt::format("{} holds a non-table element", v.header)));
        Table out;
        for (const auto& [key, val] : *t) out[std::string(key.str())] = FromNode(val);
        decoded->push_back(std::move(out));
      }
    }
  }
  d.spans_ = HeaderSpans(raw, v.header);
  if (decoded) {
    if (d.spans_.size() != decoded->size())
      return Fail(NotArray(fmt::format("{} [[{}]] headers, {} decoded tables", d.spans_.size(), v.header, decoded->size())));
    for (std::size_t i = 0; i < decoded->size(); ++i) d.spans_[i].table = std::move((*decoded)[i]);
  } else if (!d.spans_.empty()) {
    return Fail(NotArray(fmt::format("{} [[{}]] headers but no decoded array", d.spans_.size(), v.header)));
  }
  return d;
}

Result<Document::Appended> Document::Append(const Table& t) const {
  auto rendered = variant_.Render(t);
  if (!rendered) return Fail(rendered.error());
  std::string text = raw_;
  if (!Blank(raw_)) {
    if (!raw_.ends_with('\n')) text += '\n';
    text += '\n';
  }
  text += *rendered;
  if (auto check = tomltables::Parse(text, variant_); !check)
    return Fail(WrapAs(check.error(), "tomltables: document after append does not parse: " + check.error().Text()));
  return Appended{std::move(text), raw_.size()};
}

Result<std::string> Document::Replace(int index, const Table& t) const {
  if (index < 0 || static_cast<std::size_t>(index) >= spans_.size())
    return Fail(Errorf("tomltables: no table {} (have {})", index, spans_.size()));
  auto rendered = variant_.Render(t);
  if (!rendered) return Fail(rendered.error());
  const Span& s = spans_[static_cast<std::size_t>(index)];
  // Replaced: the header line through the last key line. The comment and
  // blank lines after it stand before the next header and usually belong
  // to the table that follows; they stay.
  std::size_t key_end = s.start;
  std::size_t pos = s.start;
  while (pos < s.end) {
    const auto nl = raw_.find('\n', pos);
    const std::size_t next = nl == std::string::npos || nl >= s.end ? s.end : nl + 1;
    const std::string_view line = std::string_view(raw_).substr(pos, next - pos);
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && line[first] != '#') key_end = next;
    pos = next;
  }
  std::string text = raw_.substr(0, s.start) + *rendered + raw_.substr(key_end);
  if (auto check = tomltables::Parse(text, variant_); !check)
    return Fail(WrapAs(check.error(), "tomltables: document after replace does not parse: " + check.error().Text()));
  return text;
}

}  // namespace tovra::tomltables
