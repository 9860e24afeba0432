// Decoding a JSON object into a record, field by field:
//
//   HookInput in;
//   json::Fields f("HookInput");
//   f.String("session_id", &in.session_id)
//    .String("tool_name", &in.tool_name)
//    .Raw("tool_input", &in.tool_input)
//    .Int("timeout", &in.timeout);
//   Status st = f.Decode(doc.Root());
//
// Matching a member's key to a field: a field whose name equals the key byte
// for byte wins; otherwise the first declared field whose name equals the key
// case-insensitively (FoldName, fold.h); otherwise the member is ignored (or
// refused with DisallowUnknown). Members are applied in input order, so with
// duplicates (or "Name" and "name" both present) the last one wins.
// null leaves a plain field unchanged, empties an optional, a list or a raw
// value ("null").
// A member of the wrong JSON type, or a number that the field cannot hold,
// leaves that field unchanged and fails the record with
//   json: cannot decode string into the field HookInput.timeout of type integer
// (the TypeError detail names the parts); the other members are still
// applied and the first such error is returned.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/json/errors.h"

namespace tovra::json {

// The type-mismatch error for a value decoded into field_path.
Error MismatchError(const Value& v, std::string_view field_path, std::string_view target);

class Fields {
 public:
  // Decodes one member's value; path is "Record.field" for error texts.
  using Setter = std::function<Status(const Value& v, const std::string& path)>;

  explicit Fields(std::string record_name);

  Fields& String(std::string name, std::string* out);
  Fields& Bool(std::string name, bool* out);
  Fields& Double(std::string name, double* out);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Fields& Int(std::string name, T* out) {
    return AddPlain(std::move(name), out, &SetInt<T>);
  }

  Fields& OptString(std::string name, std::optional<std::string>* out);
  Fields& OptBool(std::string name, std::optional<bool>* out);
  Fields& OptDouble(std::string name, std::optional<double>* out);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Fields& OptInt(std::string name, std::optional<T>* out) {
    return AddPlain(std::move(name), out, &SetOpt<T, &SetInt<T>>);
  }

  // An array of strings; null empties it.
  Fields& StringList(std::string name, std::vector<std::string>* out);
  // An object of strings, added to the map (later duplicates win); null empties it.
  Fields& StringMap(std::string name, std::map<std::string, std::string>* out);
  // The member's raw bytes as written, of any type ("null" for null).
  Fields& Raw(std::string name, std::string* out);
  // The member's value, of any type; the Document must outlive *out.
  Fields& Any(std::string name, Value* out);
  // A nested record; null leaves it unchanged. nested must outlive this.
  Fields& Object(std::string name, const Fields* nested);
  // Any other shape: the setter decides (it sees null too).
  Fields& Custom(std::string name, Setter setter);

  // Refuse members that match no field: json: unknown field "x".
  Fields& DisallowUnknown();

  // Decodes an object into the fields. null is accepted and changes nothing;
  // any other non-object fails with "json: cannot decode array into the
  // record HookInput".
  Status Decode(const Value& v) const;
  // As Decode, with errors naming fields under path instead of the record name.
  Status DecodeAt(const Value& v, const std::string& path) const;

  // A member's path for error texts: "<record>.<field>", built only when an
  // error needs it.
  struct FieldPath {
    const std::string& record;
    std::string_view field;
    std::string Text() const;
  };

 private:
  // The fields of the built-in shapes are set by a plain function on a
  // typed target instead of a Setter, so decoding a member builds neither
  // a call wrapper nor its path.
  using PlainSet = Status (*)(const Value& v, void* out, const FieldPath& path);

  template <std::integral T>
  static Status DecodeInt(const Value& v, const FieldPath& path, T* out);
  template <std::integral T>
  static Status SetInt(const Value& v, void* out, const FieldPath& path) {
    if (v.IsNull()) return {};
    return DecodeInt(v, path, static_cast<T*>(out));
  }
  // An optional of one of the plain shapes: null empties it; anything else
  // is decoded as the plain field is, and a mismatch leaves it as it was.
  template <typename T, PlainSet Plain>
  static Status SetOpt(const Value& v, void* out, const FieldPath& path) {
    auto* o = static_cast<std::optional<T>*>(out);
    if (v.IsNull()) {
      o->reset();
      return {};
    }
    T value{};
    if (auto st = Plain(v, &value, path); !st) return st;
    *o = std::move(value);
    return {};
  }
  static std::string IntName(bool is_signed, std::size_t bytes);

  struct Field {
    std::string name;
    Setter set;  // used when plain is null
    PlainSet plain = nullptr;
    void* out = nullptr;  // plain's target
  };
  Fields& Add(std::string name, Setter setter);
  Fields& AddPlain(std::string name, void* out, PlainSet set);
  Fields& Push(Field f);
  // The field that a member's key names, or null. hint: where to look
  // first, the index after the last match (members mostly come in the
  // order their fields were declared).
  const Field* Match(std::string_view key, std::size_t& hint) const;

  std::string record_;
  std::vector<Field> fields_;
  bool disallow_unknown_ = false;
  // Two fields have the same name: an exact match is then searched from
  // the first field.
  bool repeated_name_ = false;
};

template <std::integral T>
Status Fields::DecodeInt(const Value& v, const FieldPath& path, T* out) {
  const auto mismatch = [&] { return Fail(MismatchError(v, path.Text(), IntName(std::is_signed_v<T>, sizeof(T)))); };
  if (!v.IsNumber()) return mismatch();
  if constexpr (std::is_signed_v<T>) {
    auto r = v.Int64();
    if (!r || *r < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        *r > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return mismatch();
    }
    *out = static_cast<T>(*r);
  } else {
    auto r = v.Uint64();
    if (!r || *r > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return mismatch();
    }
    *out = static_cast<T>(*r);
  }
  return {};
}

}  // namespace tovra::json
