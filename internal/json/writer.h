// The JSON writer: streams one JSON value into a string, in the form every
// JSON text this system writes takes (peers and signatures compare it byte
// for byte).
//
//   json::Writer w;                      // HTML-safe, compact
//   w.BeginObject();
//   w.Key("tool_name"); w.String(name);
//   w.StringField("reason", reason, json::Omit::kEmpty);
//   w.EndObject();
//   Result<std::string> text = w.Finish();
//
// Strings: '"', '\\' and control characters escaped (\b \f \n \r \t, others
// \u00XX), U+2028 and U+2029 always as \u2028 \u2029, each byte of invalid
// UTF-8 as \ufffd, and with escape_html on '<' '>' '&' as \u003c \u003e
// \u0026. Members come in the order the caller writes them; a caller writing
// a map writes its keys sorted in byte order (std::map order).
// Errors (NaN, infinities, misuse, bad raw text) stick: the first one is
// returned by Finish and later calls do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::json {

struct WriterOptions {
  // '<' '>' '&' written as \u003c \u003e \u0026; on by default.
  bool escape_html = true;
  // The indented form: each element on its own line,
  // starting with prefix and one indent per level, "key": value with one
  // space, empty containers as {} and []. Off: the compact form.
  bool indented = false;
  std::string prefix;
  std::string indent;
};

// Whether a field helper leaves the member out: kEmpty leaves out an empty
// value (false, 0, empty string, and for the caller's own containers: empty).
enum class Omit { kNever, kEmpty };

class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key; only inside an object, once before each value.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // The shortest float form (number.h); NaN and infinities fail
  // ("json: unsupported value: NaN").
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A number given as literal text: written as is after a
  // syntax check; empty text is written 0.
  void Number(std::string_view literal);
  // An already encoded JSON value: checked, its white space
  // removed (or re-indented), and with escape_html on its '<' '>' '&' and
  // U+2028/U+2029 escaped; its strings are otherwise kept byte for byte.
  void Raw(std::string_view json_text);
  // A parsed value re-encoded: member order and duplicates kept, numbers as
  // their literal text, strings from their decoded text.
  void WriteValue(const json::Value& v);

  // Member helpers: Key then value, skipped under Omit::kEmpty when the value
  // is empty (see Omit).
  void StringField(std::string_view key, std::string_view v, Omit omit = Omit::kNever);
  void IntField(std::string_view key, std::int64_t v, Omit omit = Omit::kNever);
  void UintField(std::string_view key, std::uint64_t v, Omit omit = Omit::kNever);
  void DoubleField(std::string_view key, double v, Omit omit = Omit::kNever);
  void BoolField(std::string_view key, bool v, Omit omit = Omit::kNever);
  void RawField(std::string_view key, std::string_view json_text, Omit omit = Omit::kNever);

  // Records a failure from the caller's own encoding step; the first error
  // wins.
  void SetError(Error err);
  bool ok() const { return !failed_; }

  // The text of the one complete value, or the first error (also when the
  // value is missing or a container is still open). The writer is empty after.
  Result<std::string> Finish();
  // The text so far, for callers that append to it between values.
  const std::string& Text() const { return out_; }

 private:
  friend Result<std::string> Encode(const json::Value& v, const WriterOptions& options);
  friend Result<std::string> Compact(std::string_view json_text);
  friend Result<std::string> Indent(std::string_view json_text, std::string_view prefix,
                                    std::string_view indent);
  Writer(WriterOptions options, std::size_t reserve);
  template <class F>
  void Scalar(F&& append) {
    if (failed_) return;
    BeforeValue();
    if (failed_) return;
    append();
    if (stack_.empty()) done_ = true;
  }
  // A value's place: after its key in an object (the common case, inline),
  // else checked and separated by BeforeValueSlow.
  void BeforeValue() {
    if (!stack_.empty()) {
      Level& top = stack_.back();
      if (top.kind == '{' && top.has_key) {
        top.has_key = false;
        return;
      }
    }
    BeforeValueSlow();
  }
  void BeforeValueSlow();
  // A compact member written in one piece (comma, key, colon, value) by the
  // field helpers: the comma it takes (0 for none), or -1 when the usual
  // Key-then-value path must run (indented output, failure, misuse, long
  // text), which also reports any misuse.
  int FusedMemberStart(std::size_t text_size);
  template <class F>
  void FusedMember(char comma, std::string_view key, std::size_t value_room, F&& put_value);
  void Newline(std::size_t depth);
  void Close(char open, char close);
  void WriteRawValue(const json::Value& v);
  void AppendRawString(std::string_view raw);

  WriterOptions options_;
  std::string out_;
  struct Level {
    char kind;       // '{' or '['
    bool has_items;  // a member or element was written
    bool has_key;    // a key waits for its value
  };
  // The open containers. Records nest a few levels deep, so the first levels
  // live in the writer itself and a writer per record allocates only its text.
  class LevelStack {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    Level& back() { return size_ <= kInline ? inline_[size_ - 1] : deep_[size_ - 1 - kInline]; }
    void push_back(Level l) {
      if (size_ < kInline) {
        inline_[size_] = l;
      } else {
        deep_.push_back(l);
      }
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= kInline) deep_.pop_back();
    }

   private:
    static constexpr std::size_t kInline = 16;
    Level inline_[kInline] = {};
    std::vector<Level> deep_;
    std::size_t size_ = 0;
  };
  LevelStack stack_;
  bool done_ = false;  // the top-level value is complete
  bool failed_ = false;
  std::optional<Error> err_;
};

// Appends text as a JSON string (quotes included) with the rules above.
void AppendString(std::string* out, std::string_view text, bool escape_html);

// A parsed value re-encoded: compact, HTML-safe unless told otherwise.
Result<std::string> Encode(const json::Value& v, const WriterOptions& options = {});

// JSON text with its white space removed, or re-indented (strings kept byte for
// byte, no HTML escaping); an invalid text fails with the reader's error.
Result<std::string> Compact(std::string_view json_text);
Result<std::string> Indent(std::string_view json_text, std::string_view prefix, std::string_view indent);

}  // namespace tovra::json
