// The declarations of the pack records: each record's JSON keys, the record a
// key leads to (through a field, a list or an optional record) and the
// decoder of its value. Decoding (decode.cc) binds keys through them and the
// strict-key pass (strict_keys.cc) derives its known names from them, so a
// field added to a record is known to both at once. Package-internal.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::packwire::internal {

struct RecordDecl;

// Where a value stands in the pack, rendered only for an error
// ("Pack.rules[0].match.tools"): a member key, or a list index when key is
// empty, below its parent.
struct ValuePath {
  const ValuePath* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;

  std::string Text() const;
};

// Decodes one member's value into the record at `record`.
using FieldDecoder = Status (*)(void* record, const json::Value& value, const ValuePath& path);

struct FieldDecl {
  std::string_view key;
  const RecordDecl* nested;  // the record the value holds, or nullptr for a leaf
  FieldDecoder decode;
};

struct RecordDecl {
  std::string_view name;
  std::span<const FieldDecl> fields;
};

// The declaration of Pack, the top-level record; every other record is
// reachable from it.
const RecordDecl& PackDecl();

}  // namespace tovra::packwire::internal
