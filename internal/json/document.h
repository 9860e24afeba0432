// The JSON reader: parses one JSON text into a compact, read-only tree.
//
// What it keeps, unlike a map-based reader: the members of an object in
// input order with duplicates, number literals as written ("1.0", "-0",
// "1e400", "12345678901234567890"), and the raw bytes of every value.
// What it repairs: each byte of invalid UTF-8 in a
// string and each lone surrogate escape becomes U+FFFD in the decoded text.
// What it refuses: anything outside RFC 8259 (trailing commas, comments,
// leading zeros, control characters in strings, bare words), nesting deeper
// than ParseOptions::max_depth, and anything but white space after the value.
// Error texts name the offending byte and what the reader was looking for
// ("invalid character ',' looking for beginning of value", "unexpected end
// of JSON input"); the SyntaxError detail carries the byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/errors.h"

namespace tovra::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object" (the names in error texts).
std::string_view KindName(Kind kind);

struct ParseOptions {
  // Containers may nest this many levels; one more fails with kErrTooDeep.
  std::size_t max_depth = 10000;
};

class Document;
struct Member;
class MemberRange;
class ElementRange;

// A handle to one value of a Document. Cheap to copy; valid while its
// Document lives (moving the Document keeps it valid). A default-constructed
// Value is null and belongs to no document.
class Value {
 public:
  Value() = default;

  // The storage of a Document; not part of the interface.
  struct Impl;

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // The value's bytes exactly as in the input (a string with its quotes and
  // escapes, a container with its inner white space).
  std::string_view Raw() const;
  // Byte offset of the value's first byte in the input.
  std::size_t Offset() const;

  // The boolean; false for any other kind.
  bool Bool() const;
  // The number literal as written; empty for any other kind.
  std::string_view NumberText() const;
  // The decoded string; empty for any other kind.
  std::string_view String() const;

  // Conversions of a number literal (number.h): an integer target
  // refuses fractions, exponents and values out of range; Double refuses only
  // values beyond the float range (an underflow reads as 0). A non-number
  // fails too.
  Result<std::int64_t> Int64() const;
  Result<std::uint64_t> Uint64() const;
  Result<double> Double() const;

  // Number of elements (array) or members (object); 0 otherwise.
  std::size_t size() const;
  // Elements of an array, members of an object, in input order; empty ranges
  // for other kinds.
  ElementRange Elements() const;
  MemberRange Members() const;

  // Member lookup by the rule a record decoder (fields.h) applies to a field
  // with this name: a member matches when its key equals the name exactly or
  // case-insensitively (FoldName), and the last matching member wins, as
  // each one overwrites the field. nullopt when none matches or this is not
  // an object. Record decoding with several fields lives in fields.h.
  std::optional<Value> Find(std::string_view name) const;
  // The last member whose key equals the name byte for byte (what a decoder
  // into a map keeps).
  std::optional<Value> FindExact(std::string_view name) const;
  // Every member whose key equals the name byte for byte, in input order.
  std::vector<Value> FindAll(std::string_view name) const;

 private:
  friend class Document;
  friend class MemberRange;
  friend class ElementRange;
  friend class Writer;  // re-encodes from the storage directly
  Value(const Impl* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Impl* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Member {
  std::string_view key;  // decoded
  Value key_value;       // the key as a string value (raw bytes, offset)
  Value value;
};

class ElementRange {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Value operator*() const { return Value(doc_, *kid_); }
    iterator& operator++() { ++kid_; return *this; }
    iterator operator++(int) { iterator t = *this; ++kid_; return t; }
    bool operator==(const iterator& o) const { return kid_ == o.kid_; }

   private:
    friend class ElementRange;
    iterator(const Value::Impl* doc, const std::uint32_t* kid) : doc_(doc), kid_(kid) {}
    const Value::Impl* doc_ = nullptr;
    const std::uint32_t* kid_ = nullptr;
  };
  iterator begin() const { return iterator(doc_, kids_); }
  iterator end() const { return iterator(doc_, kids_ + size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Value operator[](std::size_t i) const { return Value(doc_, kids_[i]); }

 private:
  friend class Value;
  ElementRange(const Value::Impl* doc, const std::uint32_t* kids, std::size_t n)
      : doc_(doc), kids_(kids), size_(n) {}
  const Value::Impl* doc_ = nullptr;
  const std::uint32_t* kids_ = nullptr;
  std::size_t size_ = 0;
};

class MemberRange {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Member operator*() const;
    iterator& operator++() { kid_ += 2; return *this; }
    iterator operator++(int) { iterator t = *this; kid_ += 2; return t; }
    bool operator==(const iterator& o) const { return kid_ == o.kid_; }

   private:
    friend class MemberRange;
    iterator(const Value::Impl* doc, const std::uint32_t* kid) : doc_(doc), kid_(kid) {}
    const Value::Impl* doc_ = nullptr;
    const std::uint32_t* kid_ = nullptr;
  };
  iterator begin() const { return iterator(doc_, kids_); }
  iterator end() const { return iterator(doc_, kids_ + 2 * size_); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Member operator[](std::size_t i) const { return *iterator(doc_, kids_ + 2 * i); }

 private:
  friend class Value;
  MemberRange(const Value::Impl* doc, const std::uint32_t* kids, std::size_t n)
      : doc_(doc), kids_(kids), size_(n) {}
  const Value::Impl* doc_ = nullptr;
  const std::uint32_t* kids_ = nullptr;
  std::size_t size_ = 0;
};

// A parsed JSON text. Parse references the caller's input, which must outlive
// the Document and every Value taken from it; ParseOwned keeps a copy.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value Root() const;
  std::string_view Input() const;

 private:
  friend Result<Document> Parse(std::string_view input, const ParseOptions& options);
  friend Result<Document> ParseOwned(std::string input, const ParseOptions& options);
  Document();
  std::unique_ptr<Value::Impl> impl_;
};

Result<Document> Parse(std::string_view input, const ParseOptions& options = {});
Result<Document> ParseOwned(std::string input, const ParseOptions& options = {});

// True when the text is one valid JSON value (the same limits as Parse).
bool Valid(std::string_view input, const ParseOptions& options = {});

}  // namespace tovra::json
