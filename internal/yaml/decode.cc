#include "internal/yaml/decode.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/yaml/resolve.h"
#include "internal/yaml/type_error.h"

namespace tovra::yaml {
namespace {

bool IsNullNode(const Node* n) { return n == nullptr || n->IsNull(); }

bool IsMergeKey(const Node& key) {
  return key.IsScalar() && key.value == "<<" &&
         (key.tag == "!!merge" || (!key.tag_explicit && key.style == Style::kPlain));
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kScalar:
      return "scalar";
    case Kind::kMapping:
      return "mapping";
    case Kind::kSequence:
      return "sequence";
    case Kind::kAlias:
      return "alias";
  }
  return "node";
}

void Decoder::Mismatch(const Node& node, std::string_view type_name) {
  std::string value;
  if (node.IsScalar()) {
    if (node.value.size() > 10) {
      value = " `" + node.value.substr(0, 7) + "...`";
    } else {
      value = " `" + node.value + "`";
    }
  }
  std::string tag = node.tag.empty() ? std::string(KindName(node.kind)) : node.tag;
  errors_.push_back(
      fmt::format("line {}: cannot decode {}{} into {}", node.line(), tag, value, type_name));
}

Status Decoder::Finish() const {
  if (errors_.empty()) return {};
  return Fail(MakeTypeError(errors_));
}

bool Decoder::Bool(const Node* node, bool* out) {
  node = FollowAlias(node);
  if (IsNullNode(node)) return true;
  if (node->IsScalar()) {
    if (node->tag == "!!bool") {
      std::string_view v = node->value;
      if (v == "true" || v == "True" || v == "TRUE") {
        *out = true;
        return true;
      }
      if (v == "false" || v == "False" || v == "FALSE") {
        *out = false;
        return true;
      }
    } else if (node->tag == "!!str") {
      if (std::optional<bool> b = ParseOldBool(node->value)) {
        *out = *b;
        return true;
      }
    }
  }
  Mismatch(*node, "bool");
  return false;
}

bool Decoder::Bool(const Node* node, std::optional<bool>* out) {
  node = FollowAlias(node);
  if (IsNullNode(node)) {
    out->reset();
    return true;
  }
  bool v = false;
  if (!Bool(node, &v)) return false;
  *out = v;
  return true;
}

bool Decoder::Int(const Node* node, int64_t* out, std::string_view type_name, int64_t min,
                  int64_t max) {
  node = FollowAlias(node);
  if (IsNullNode(node)) return true;
  if (node->IsScalar() && node->tag == "!!int") {
    std::optional<int64_t> v = ParseInt(node->value);
    if (v && *v >= min && *v <= max) {
      *out = *v;
      return true;
    }
  }
  Mismatch(*node, type_name);
  return false;
}

bool Decoder::Int(const Node* node, std::optional<int64_t>* out, std::string_view type_name,
                  int64_t min, int64_t max) {
  node = FollowAlias(node);
  if (IsNullNode(node)) {
    out->reset();
    return true;
  }
  int64_t v = 0;
  if (!Int(node, &v, type_name, min, max)) return false;
  *out = v;
  return true;
}

bool Decoder::String(const Node* node, std::string* out) {
  node = FollowAlias(node);
  if (IsNullNode(node)) return true;
  if (node->IsScalar()) {
    *out = node->value;
    return true;
  }
  Mismatch(*node, "string");
  return false;
}

bool Decoder::Duration(const Node* node, std::chrono::nanoseconds* out) {
  node = FollowAlias(node);
  if (IsNullNode(node)) return true;
  if (node->IsScalar() && node->tag == "!!str") {
    if (Result<std::chrono::nanoseconds> d = textfmt::ParseDuration(node->value)) {
      *out = *d;
      return true;
    }
  }
  Mismatch(*node, "duration");
  return false;
}

bool Decoder::StringList(const Node* node, std::vector<std::string>* out) {
  node = FollowAlias(node);
  if (IsNullNode(node)) {
    out->clear();
    return true;
  }
  if (!node->IsSequence()) {
    Mismatch(*node, "list of strings");
    return false;
  }
  std::vector<std::string> items;
  bool all = true;
  for (const Node* child : node->children) {
    const Node* item = FollowAlias(child);
    if (item->IsScalar()) {
      // A null item reads as the empty text.
      items.push_back(item->IsNull() ? std::string() : item->value);
    } else {
      Mismatch(*item, "string");
      all = false;
    }
  }
  if (all) *out = std::move(items);
  return all;
}

const Node* Decoder::Mapping(const Node* node, std::string_view type_name) {
  node = FollowAlias(node);
  if (IsNullNode(node)) return nullptr;
  if (node->IsMapping()) return node;
  Mismatch(*node, type_name);
  return nullptr;
}

Record::Record(Decoder& decoder, const Node& mapping, std::string type_name)
    : decoder_(decoder), type_name_(std::move(type_name)) {
  std::vector<const Node*> seen;
  Collect(mapping, false, 0, seen);
}

void Record::Collect(const Node& mapping, bool merged, int depth,
                     std::vector<const Node*>& seen) {
  if (depth > 8 || std::find(seen.begin(), seen.end(), &mapping) != seen.end()) return;
  seen.push_back(&mapping);
  std::vector<const Node*> merges;
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node* key = FollowAlias(mapping.children[i]);
    const Node* value = mapping.children[i + 1];
    if (IsMergeKey(*key)) {
      merges.push_back(FollowAlias(value));
      continue;
    }
    entries_.push_back(Entry{key, value, merged});
  }
  // Within a list of merged mappings the earlier ones win, and the mapping's
  // own keys win over all of them: Field takes the first match of the
  // merged entries, after the own ones.
  for (const Node* m : merges) {
    if (m->IsMapping()) {
      Collect(*m, true, depth + 1, seen);
    } else if (m->IsSequence()) {
      for (const Node* item : m->children) {
        const Node* im = FollowAlias(item);
        if (im->IsMapping()) {
          Collect(*im, true, depth + 1, seen);
        } else {
          decoder_.Mismatch(*im, "map merge");
        }
      }
    } else if (!m->IsNull()) {
      decoder_.Mismatch(*m, "map merge");
    }
  }
}

const Node* Record::Field(std::string_view key) {
  const Node* own = nullptr;
  const Node* from_merge = nullptr;
  for (Entry& e : entries_) {
    if (!e.key->IsScalar() || e.key->value != key) continue;
    e.asked = true;
    if (!e.merged) {
      own = e.value;  // the last own occurrence wins
    } else if (from_merge == nullptr) {
      from_merge = e.value;
    }
  }
  const Node* v = own != nullptr ? own : from_merge;
  return v == nullptr ? nullptr : FollowAlias(v);
}

std::vector<const Node*> Record::UnknownKeys() const {
  std::vector<const Node*> out;
  for (const Entry& e : entries_) {
    if (e.key->IsScalar() && !e.asked) out.push_back(e.key);
  }
  return out;
}

void Record::RejectUnknown() {
  for (const Node* key : UnknownKeys()) {
    decoder_.Add(
        fmt::format("line {}: field {} not found in type {}", key->line(),
                    textfmt::QuoteText(key->value), type_name_));
  }
}

}  // namespace tovra::yaml
