// Reading YAML text into node trees (libfyaml underneath). The reader refuses
// what libfyaml would otherwise pass over or cut short: text that is not
// UTF-8 or holds control characters, nesting deeper than a bound, aliases
// that would expand past a bound (a "billion laughs" document is refused, not
// expanded), aliases to unknown anchors or to their own anchor's value, and,
// unless allowed, a key written twice in one mapping. libfyaml's diagnostics
// never reach standard error; they become the error value.
//
// Error texts name places with 1-based lines ("yaml: line 3: ..."). They may
// quote parts of the text; callers that report them pass them through the
// redaction of the configuration layer first.
//
// The caller bounds the size of the text (the readers of the tree read files
// with a byte cap). Stateless apart from the Reader object; safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace tovra::yaml {

struct ParseOptions {
  // Collections may nest this deep (the top value is depth 1).
  int max_depth = 64;
  // Nodes that aliases stand for, counted over the document as if every
  // alias were replaced by a copy of what it names.
  uint64_t max_alias_nodes = 100000;
  // When false a mapping that holds the same scalar key twice (same text,
  // same tag) is an error.
  bool allow_duplicate_keys = false;
  // Ask libfyaml to attach comments to the nodes (Node::comment_*).
  bool comments = false;
};

// A whole stream: the text that the positions refer to and its documents.
struct Stream {
  // The parsed text: the input itself, or its UTF-8 form when the input began
  // with a UTF-16 byte-order mark.
  std::string text;
  std::vector<Document> documents;
};

// Reads a stream one document at a time, so a caller can act on the
// documents before a later one that does not parse.
class Reader {
 public:
  explicit Reader(std::string_view text, ParseOptions options = {});
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // The next document, or nullopt at the end of the stream. After an error
  // every later call returns the same error.
  Result<std::optional<Document>> Next();
  // The text the positions of the documents refer to.
  const std::string& text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every document of the text; the first error of any of them fails the call.
Result<Stream> ParseStream(std::string_view text, ParseOptions options = {});
// Only the first document (none for a text without documents); what follows
// it is not read.
Result<Stream> ParseFirst(std::string_view text, ParseOptions options = {});

// The text with a leading UTF-16 byte-order mark (FF FE little-endian, FE FF
// big-endian) decoded into UTF-8, the mark dropped, a trailing odd byte
// dropped and unpaired surrogates replaced by U+FFFD; a leading UTF-8 mark
// is dropped; any other text is returned unchanged.
std::string Utf8Text(std::string_view bytes);

}  // namespace tovra::yaml
