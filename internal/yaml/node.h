// The YAML node tree: what the reader makes of one document. Every node knows
// where it was written (byte offsets into the parsed text, 1-based line and
// column), so callers can report places and edit the original text in place
// instead of re-emitting it. Aliases are kept as alias nodes that point at
// the node they name; nothing is ever copied or expanded.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::yaml {

enum class Kind { kScalar, kMapping, kSequence, kAlias };

// How a node was written. Collections are kBlock or kFlow; scalars one of the
// five scalar styles. An alias is kPlain.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

// A place in the parsed text.
struct Position {
  size_t offset = 0;  // bytes from the start of the text
  int line = 0;       // 1-based; a line ends at "\n", "\r\n" or a lone "\r"
  int column = 0;     // 1-based, counted in characters
};

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // The short tag: "!!str", "!!int", "!!bool", "!!null", "!!float",
  // "!!timestamp", "!!merge", "!!map", "!!seq", or an application tag as
  // written ("!local", or the full tag a %TAG handle stands for). When no tag
  // was written it is the resolved one (plain scalars by the core schema,
  // other scalars "!!str"). Empty for an alias.
  std::string tag;
  bool tag_explicit = false;
  // Scalar: its text after escapes and folding. Alias: the anchor name.
  std::string value;
  // The anchor this node defines, without "&"; empty when none.
  std::string anchor;
  // Alias: the node it names (never null in a tree the reader returned).
  const Node* target = nullptr;
  // Mapping: key, value, key, value, ...; sequence: the items.
  std::vector<const Node*> children;

  // The first byte of the node, its anchor and tag included.
  Position start;
  // The first byte after the anchor and tag: an opening quote, a block
  // scalar's "|" or ">", a flow bracket, the first entry of a block
  // collection, the "*" of an alias, or plain text.
  Position value_start;
  // One past the last byte: after the closing quote or bracket, after the
  // last entry of a block collection, after a block scalar's content (its
  // final line breaks included). A plain null written as nothing (a key with
  // no value) has start == end, placed just after its ":" or "-" indicator.
  Position end;

  // Comments that libfyaml attached to the node's token when comment
  // parsing was asked for, without their "#"; libfyaml's attachment is best
  // effort (a comment can land on a neighbouring token).
  std::string comment_top;
  std::string comment_right;
  std::string comment_bottom;

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsAlias() const { return kind == Kind::kAlias; }
  bool IsNull() const { return kind == Kind::kScalar && tag == "!!null"; }
  int line() const { return start.line; }
  int column() const { return start.column; }
};

// An alias replaced by the node it names, at most max_steps times; a node
// that is still an alias after that is returned as it is.
const Node* FollowAlias(const Node* node, int max_steps = 8);

// One document of a stream. Owns its nodes; move-only.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The top value; never null (an empty document holds a null scalar).
  const Node* root() const { return root_; }
  // True when the document began with a "---" marker.
  bool explicit_start() const { return explicit_start_; }
  // The "---" marker when there is one, else the root's start.
  Position start() const { return start_; }
  // Every node of the document, in the order the reader met them.
  const std::deque<Node>& nodes() const { return nodes_; }

 private:
  friend class DocumentBuilder;
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
  bool explicit_start_ = false;
  Position start_;
};

}  // namespace tovra::yaml
