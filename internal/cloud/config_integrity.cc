#include "internal/cloud/config_integrity.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/cloud/config_names.h"
#include "internal/cloud/config_nodes.h"
#include "internal/cloud/daemon_config.h"
#include "internal/cloud/file_telemetry_config.h"
#include "internal/yamlredact/redact.h"

namespace tovra::cloud {
namespace {

using yaml::Node;

constexpr std::string_view kBom = "\xef\xbb\xbf";

// ---- Later documents -------------------------------------------------------

struct FoundKey {
  int line = 0;
  std::string name;
};

// Walks the mappings reachable from start (merge values after the mapping
// that names them, last pushed first), each mapping at most once, and calls
// visit for every scalar key that is not a merge key; visit returns true to
// stop the walk.
template <class Visit>
bool EachDecodedKey(const Node* start, Visit&& visit) {
  std::vector<const Node*> stack{start};
  std::unordered_set<const Node*> seen;
  while (!stack.empty()) {
    const Node* m = FollowConfigAlias(stack.back());
    stack.pop_back();
    if (m == nullptr || !m->IsMapping() || !seen.insert(m).second) continue;
    for (size_t i = 0; i + 1 < m->children.size(); i += 2) {
      const Node* key = FollowConfigAlias(m->children[i]);
      const Node* value = FollowConfigAlias(m->children[i + 1]);
      if (IsMergeKey(key)) {
        if (value->IsMapping()) {
          stack.push_back(value);
        } else if (value->IsSequence()) {
          for (const Node* item : value->children) stack.push_back(item);
        }
        continue;
      }
      if (key->IsScalar() && visit(*key, value)) return true;
    }
  }
  return false;
}

std::optional<FoundKey> WritesListedKey(const Node* root) {
  const ConfigNames& names = Names();
  std::optional<FoundKey> found;
  EachDecodedKey(root, [&](const Node& key, const Node* value) {
    if (names.listed_top.contains(key.value)) {
      found = FoundKey{key.line(), key.value};
      return true;
    }
    auto block = names.listed_blocks.find(key.value);
    if (block == names.listed_blocks.end()) return false;
    return EachDecodedKey(value, [&](const Node& inner, const Node*) {
      if (!block->second.contains(inner.value)) return false;
      found = FoundKey{inner.line(), block->first + "." + inner.value};
      return true;
    });
  });
  return found;
}

// ---- Listed keys decoded ---------------------------------------------------

// A piece of the text that the Windows build's YAML reader of this file counted
// as a line: the reader's own lines split further at U+0085, U+2028 and
// U+2029. Positions stay those of the reader's line, so what the reader
// decoded can be compared in its own terms.
struct TextLine {
  std::string_view text;
  int line = 0;    // the reader's line number, 1-based
  int offset = 0;  // characters of the reader's line before this piece
};

int CountChars(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::vector<TextLine> SplitLines(std::string_view text) {
  std::vector<TextLine> out;
  int line = 1;
  size_t start = 0;
  auto split_further = [&](std::string_view piece) {
    size_t from = 0;
    for (size_t i = 0; i < piece.size();) {
      size_t len = 0;
      if (piece.compare(i, 2, "\xc2\x85") == 0) {
        len = 2;
      } else if (piece.compare(i, 3, "\xe2\x80\xa8") == 0 || piece.compare(i, 3, "\xe2\x80\xa9") == 0) {
        len = 3;
      }
      if (len == 0) {
        ++i;
        continue;
      }
      out.push_back({piece.substr(from, i - from), line, CountChars(piece.substr(0, from))});
      i += len;
      from = i;
    }
    out.push_back({piece.substr(from), line, CountChars(piece.substr(0, from))});
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    split_further(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
    ++line;
  }
  split_further(text.substr(start));
  return out;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsSpaceOrTab(s.front())) s.remove_prefix(1);
  return s;
}

// The key written at the start of s (indentation already removed), raw.
std::optional<std::string> KeyAtLineStart(std::string_view s) {
  while (!s.empty() && (s.front() == '&' || s.front() == '!')) {
    size_t next;
    if (s.starts_with("!<")) {
      next = s.find('>');
      if (next == std::string_view::npos) return std::nullopt;
      ++next;
    } else {
      next = s.find_first_of(" \t");
      if (next == std::string_view::npos) return std::nullopt;
    }
    s = SkipBlanks(s.substr(next));
  }
  if (s.empty()) return std::nullopt;
  constexpr std::string_view kNoKeyStart = " \t!#%&*,-:>?@[]`{|}";
  if (kNoKeyStart.find(s.front()) != std::string_view::npos) return std::nullopt;

  auto colon_ends_key = [](std::string_view rest) {
    return rest.starts_with(':') && (rest.size() == 1 || IsSpaceOrTab(rest[1]));
  };
  if (s.front() == '"' || s.front() == '\'') {
    const char q = s.front();
    size_t i = 1;
    for (; i < s.size(); ++i) {
      if (q == '"' && s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] == q) {
        if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
    }
    if (i >= s.size()) return std::nullopt;
    if (!colon_ends_key(SkipBlanks(s.substr(i + 1)))) return std::nullopt;
    return std::string(s.substr(1, i - 1));
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ':' || !colon_ends_key(s.substr(i))) continue;
    std::string_view key = s.substr(0, i);
    while (!key.empty() && IsSpaceOrTab(key.back())) key.remove_suffix(1);
    if (key.empty() || key.find(" #") != std::string_view::npos ||
        key.find("\t#") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(key);
  }
  return std::nullopt;
}

struct ScannedKey {
  std::string text;
  int column = 0;
};

struct KeyScan {
  std::map<int, std::vector<ScannedKey>> keys;  // by the reader's line
  std::set<int> block_text;                     // lines inside a block scalar's text

  bool Has(int line, std::string_view text, int column) const {
    auto it = keys.find(line);
    if (it == keys.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const ScannedKey& k) {
      return k.text == text && k.column == column;
    });
  }
};

KeyScan NewKeyScan(const yaml::Document& doc, int last_line) {
  KeyScan scan;
  std::vector<int> node_lines;
  std::vector<int> block_lines;
  for (const Node& n : doc.nodes()) {
    node_lines.push_back(n.line());
    if (n.IsScalar() && (n.style == yaml::Style::kLiteral || n.style == yaml::Style::kFolded)) {
      block_lines.push_back(n.line());
    }
    if (n.IsMapping()) {
      for (size_t i = 0; i < n.children.size(); i += 2) {
        const Node* k = n.children[i];
        scan.keys[k->line()].push_back({k->value, k->column()});
      }
    }
  }
  std::sort(node_lines.begin(), node_lines.end());
  for (int l : block_lines) {
    auto next = std::upper_bound(node_lines.begin(), node_lines.end(), l);
    const int end = next == node_lines.end() ? last_line + 1 : *next;
    for (int t = l + 1; t < end; ++t) scan.block_text.insert(t);
  }
  return scan;
}

Error SwallowedKeyError(int line, std::string_view key, std::string_view dotted) {
  return Errorf(
      "line {}: {} is written as a key but does not decode as one: a quote or bracket left open "
      "before it took it into a value, so config.yaml is not loaded until it is fixed (the daemon "
      "reads it as {})",
      line, key, dotted);
}

// ---- Misplaced keys --------------------------------------------------------

void Refuse(ConfigRefusals& refusals, std::string key, const Node* value, std::string error) {
  refusals.Add(ConfigError{.source = "file",
                           .key = std::move(key),
                           .value = ShownValue(value),
                           .resolved = "ignored",
                           .error = std::move(error)});
}

void ReportUnknownBlockKeys(std::string_view block, const std::set<std::string, std::less<>>& keys,
                            const Node& mapping, ConfigRefusals& refusals) {
  const ConfigNames& names = Names();
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node* key = FollowConfigAlias(mapping.children[i]);
    if (!key->IsScalar() || keys.contains(key->value) || IsMergeKey(key)) continue;
    std::string error = "unknown " + std::string(block) + " key, ignored";
    if (names.top_level.contains(key->value)) {
      error += "; " + key->value + " is a top-level key; here it is ignored";
    } else if (std::string home = ListedHome(key->value); !home.empty()) {
      error += "; " + key->value + " is " + home + "; here it is ignored";
    }
    Refuse(refusals, std::string(block) + "." + ShownName(key->value), mapping.children[i + 1],
           std::move(error));
  }
}

void WalkListedNames(const Node* node, const std::string& parent, int depth, bool report,
                     const std::unordered_set<const Node*>& alias_targets, ConfigRefusals& refusals) {
  if (node == nullptr || depth > 16 || alias_targets.contains(node)) return;
  if (node->IsSequence()) {
    for (const Node* item : node->children) {
      WalkListedNames(item, parent, depth + 1, true, alias_targets, refusals);
    }
    return;
  }
  if (!node->IsMapping()) return;
  for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
    const Node* key = node->children[i];
    if (!key->IsScalar() || IsMergeKey(key)) continue;
    const std::string home = ListedHome(key->value);
    if (report && !home.empty()) {
      const std::string shown_parent = ShownName(parent);
      Refuse(refusals, shown_parent + "." + key->value, node->children[i + 1],
             fmt::format("{} is {}; under {} it is ignored", key->value, home, shown_parent));
    }
    WalkListedNames(node->children[i + 1], key->value, depth + 1, true, alias_targets, refusals);
  }
}

}  // namespace

Error RedactYAMLError(const Error& err) {
  return yamlredact::Error(err, [](std::string_view quoted) { return IsConfigurationName(quoted); });
}

Status CheckLaterDocuments(std::string_view content, ConfigRefusals& refusals) {
  yaml::Reader reader(content, ConfigParseOptions());
  for (bool first = true;; first = false) {
    Result<std::optional<yaml::Document>> next = reader.Next();
    if (!next) {
      const Error redacted = RedactYAMLError(next.error());
      return Fail(WrapAs(redacted, fmt::format("config.yaml holds a later YAML document that does not "
                                               "parse ({}); it is read as one document, so it is not "
                                               "loaded until it is fixed",
                                               redacted.Text())));
    }
    if (!next->has_value()) return {};
    if (first) continue;
    const Node* root = (*next)->root();
    if (root->IsNull()) continue;
    if (std::optional<FoundKey> found = WritesListedKey(root)) {
      return Fail(Errorf(
          "line {}: a second YAML document writes {}, which the daemon reads only from the first "
          "document, so config.yaml is not loaded until it is fixed",
          found->line, found->name));
    }
    refusals.Add(ConfigError{
        .source = "file",
        .key = "config.yaml",
        .resolved = "ignored",
        .error = fmt::format("a second YAML document begins at line {}; config.yaml is read as one "
                             "document, so it is ignored",
                             root->line())});
  }
}

Status CheckListedKeysDecoded(std::string_view content) {
  Result<yaml::Stream> stream = yaml::ParseFirst(content, ConfigParseOptions());
  if (!stream) {
    return Fail(Error("config.yaml did not parse a second time for its key check; it is not loaded"));
  }
  if (stream->documents.empty()) return {};
  const yaml::Document& doc = stream->documents.front();
  const Node* root = doc.root();
  if (!root->IsMapping() || root->children.empty()) return {};

  const std::vector<TextLine> lines = SplitLines(stream->text);
  const KeyScan scan = NewKeyScan(doc, lines.empty() ? 0 : lines.back().line);
  const ConfigNames& names = Names();

  // The reader counts a byte-order mark at the start of a line as a column.
  auto starts_with_bom = [&](int line) {
    for (const TextLine& l : lines) {
      if (l.line == line) return l.text.starts_with(kBom);
    }
    return false;
  };
  const Node* first_key = root->children.front();
  const int top_indent = first_key->column() - 1 - (starts_with_bom(first_key->line()) ? 1 : 0);

  std::string block;
  for (const TextLine& l : lines) {
    if (scan.block_text.contains(l.line)) continue;
    std::string_view text = l.text;
    int bom = 0;
    if (text.starts_with(kBom)) {
      text.remove_prefix(kBom.size());
      bom = 1;
    }
    const std::string_view rest = SkipBlanks(text);
    const int indent = static_cast<int>(text.size() - rest.size());
    if (rest.empty() || rest.front() == '#') continue;
    const std::optional<std::string> key = KeyAtLineStart(rest);
    const int column = l.offset + bom + indent + 1;

    if (indent > top_indent) {
      if (key && !block.empty()) {
        auto listed = names.listed_blocks.find(block);
        if (listed->second.contains(*key) && !scan.Has(l.line, *key, column)) {
          return Fail(SwallowedKeyError(l.line, *key, block + "." + *key));
        }
      }
      continue;
    }
    block = key && names.listed_blocks.contains(*key) ? *key : "";
    if (key && names.listed_top.contains(*key) && !scan.Has(l.line, *key, column)) {
      return Fail(SwallowedKeyError(l.line, *key, *key));
    }
  }
  return {};
}

void ReportMisplacedKeys(std::string_view content, ConfigRefusals& refusals) {
  Result<yaml::Stream> stream = yaml::ParseFirst(content, ConfigParseOptions());
  if (!stream || stream->documents.empty()) return;
  const yaml::Document& doc = stream->documents.front();
  const Node* root = FollowConfigAlias(doc.root());
  if (!root->IsMapping()) return;
  const ConfigNames& names = Names();

  for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
    const Node* key = FollowConfigAlias(root->children[i]);
    if (!key->IsScalar()) continue;
    const Node* value = FollowConfigAlias(root->children[i + 1]);
    auto known = names.known_blocks.find(key->value);
    if (known != names.known_blocks.end() && value->IsMapping()) {
      ReportUnknownBlockKeys(known->first, known->second, *value, refusals);
      continue;
    }
    std::vector<std::string> blocks;
    for (const auto& [block, keys] : names.known_blocks) {
      if (keys.contains(key->value)) blocks.push_back(block);
    }
    if (IsFileTelemetryKnob(key->value)) blocks.push_back("file_telemetry");
    std::sort(blocks.begin(), blocks.end());
    if (blocks.empty() || names.top_level.contains(key->value)) continue;
    Refuse(refusals, key->value, root->children[i + 1],
           fmt::format("{} is a key of {}, not a top-level key; here it is ignored", key->value,
                       fmt::join(blocks, " and ")));
  }

  std::unordered_set<const Node*> alias_targets;
  for (const Node& n : doc.nodes()) {
    if (n.IsAlias() && n.target != nullptr) alias_targets.insert(n.target);
  }
  for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
    const Node* key = FollowConfigAlias(root->children[i]);
    if (!key->IsScalar() || IsMergeKey(key)) continue;
    const bool report = !names.known_blocks.contains(key->value) && key->value != "file_telemetry";
    WalkListedNames(root->children[i + 1], key->value, 0, report, alias_targets, refusals);
  }
}

}  // namespace tovra::cloud
