// Decoding node values into the fields of records, the way the tree's
// configuration readers decode: a null value leaves a field as it was (an
// optional field or a list becomes unset); a value of the wrong type is
// recorded as one message
//   line N: cannot decode !!TAG `VALUE` into TYPE
// (values longer than 10 bytes shortened to their first 7 bytes and "...";
// no value part for a list or a mapping) and decoding goes on, so that all
// the mismatches of a document are reported together by Finish as a
// TypeError (type_error.h). TYPE is the name of the target as the messages
// spell it ("bool", "integer", "string", "list of strings", "duration", a
// record's name in plain words).
//
// Aliases are followed. A Decoder belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace tovra::yaml {

class Decoder {
 public:
  // Each returns true when the node was taken or was null, false after
  // recording a mismatch (out unchanged). A null node pointer counts as null.

  // true/false in any case, and y/yes/on, n/no/off in lower, title or upper
  // case also when quoted (the compatibility readers have always had).
  bool Bool(const Node* node, bool* out);
  bool Bool(const Node* node, std::optional<bool>* out);
  // An "!!int" value within [min, max].
  bool Int(const Node* node, int64_t* out, std::string_view type_name = "integer",
           int64_t min = std::numeric_limits<int64_t>::min(),
           int64_t max = std::numeric_limits<int64_t>::max());
  bool Int(const Node* node, std::optional<int64_t>* out, std::string_view type_name = "integer",
           int64_t min = std::numeric_limits<int64_t>::min(),
           int64_t max = std::numeric_limits<int64_t>::max());
  // Any scalar's text.
  bool String(const Node* node, std::string* out);
  // A text in the duration form of textfmt ("30s", "1h2m"); numbers are refused.
  bool Duration(const Node* node, std::chrono::nanoseconds* out);
  // A sequence of scalars. Each item that is not a scalar is its own
  // mismatch (into "string"); the list is taken only when every item is.
  bool StringList(const Node* node, std::vector<std::string>* out);
  // The node as a mapping (aliases followed), or nullptr: for a null without
  // a message, for anything else after recording a mismatch into type_name.
  const Node* Mapping(const Node* node, std::string_view type_name);

  // Records "line N: cannot decode ... into type_name" for the node.
  void Mismatch(const Node& node, std::string_view type_name);
  // Records a message of the caller's own.
  void Add(std::string message) { errors_.push_back(std::move(message)); }

  bool ok() const { return errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }
  // No error when nothing was recorded, else MakeTypeError of the messages.
  Status Finish() const;

 private:
  std::vector<std::string> errors_;
};

// The entries of one mapping read as the fields of a record named type_name.
// Keys given by a merge key ("<<") count as the mapping's own keys unless
// the mapping writes them itself. Holds pointers into the document, which
// must outlive it.
class Record {
 public:
  // mapping must be a mapping node.
  Record(Decoder& decoder, const Node& mapping, std::string type_name);

  // The value of the key, aliases followed, or nullptr when the mapping has
  // no such key. The key counts as known afterwards.
  const Node* Field(std::string_view key);
  // Marks a key as known without reading it.
  void Known(std::string_view key) { (void)Field(key); }
  // Every scalar key of the mapping that no Field call asked for, in order.
  std::vector<const Node*> UnknownKeys() const;
  // Records "line N: field "KEY" not found in type TYPE" for each unknown key
  // (the key quoted, so that redaction treats it like any quoted text).
  void RejectUnknown();

  Decoder& decoder() { return decoder_; }
  const std::string& type_name() const { return type_name_; }

 private:
  struct Entry {
    const Node* key;
    const Node* value;
    bool merged;
    bool asked = false;
  };
  void Collect(const Node& mapping, bool merged, int depth, std::vector<const Node*>& seen);

  Decoder& decoder_;
  std::string type_name_;
  std::vector<Entry> entries_;
};

// Node kinds and tags as messages name them: "!!str" etc., or "alias".
std::string_view KindName(Kind kind);

}  // namespace tovra::yaml
