#include "internal/json/fields.h"

#include <utility>

#include "internal/json/fold.h"
#include "internal/json/number.h"
#include "internal/json/writer.h"

namespace tovra::json {

Error MismatchError(const Value& v, std::string_view field_path, std::string_view target) {
  auto detail = std::make_shared<TypeError>();
  detail->json_type = std::string(KindName(v.kind()));
  if (v.IsNumber()) detail->json_type += " " + std::string(v.NumberText());
  detail->field = std::string(field_path);
  detail->target = std::string(target);
  detail->offset = v.Offset();
  Error err = Errorf("json: cannot decode {} into the field {} of type {}", detail->json_type,
                     detail->field, detail->target);
  return err.WithDetail(std::move(detail));
}

Fields::Fields(std::string record_name) : record_(std::move(record_name)) {}

std::string Fields::FieldPath::Text() const {
  std::string out;
  out.reserve(record.size() + 1 + field.size());
  out.append(record).append(".").append(field);
  return out;
}

Fields& Fields::Add(std::string name, Setter setter) { return Push(Field{std::move(name), std::move(setter)}); }

Fields& Fields::AddPlain(std::string name, void* out, PlainSet set) {
  return Push(Field{std::move(name), nullptr, set, out});
}

Fields& Fields::Push(Field field) {
  for (const Field& f : fields_) repeated_name_ = repeated_name_ || f.name == field.name;
  fields_.push_back(std::move(field));
  return *this;
}

std::string Fields::IntName(bool is_signed, std::size_t bytes) {
  std::string name = is_signed ? "" : "unsigned ";
  if (bytes != 8) name += std::to_string(bytes * 8) + "-bit ";
  return name + "integer";
}

namespace {

using FieldPath = Fields::FieldPath;

Status SetString(const Value& v, void* out, const FieldPath& path) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(MismatchError(v, path.Text(), "string"));
  static_cast<std::string*>(out)->assign(v.String());
  return {};
}

Status SetBool(const Value& v, void* out, const FieldPath& path) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return Fail(MismatchError(v, path.Text(), "bool"));
  *static_cast<bool*>(out) = v.Bool();
  return {};
}

Status DecodeDouble(const Value& v, const FieldPath& path, double* out) {
  if (!v.IsNumber()) return Fail(MismatchError(v, path.Text(), "number"));
  auto r = v.Double();
  if (!r) return Fail(MismatchError(v, path.Text(), "number"));
  *out = *r;
  return {};
}

Status SetDouble(const Value& v, void* out, const FieldPath& path) {
  if (v.IsNull()) return {};
  return DecodeDouble(v, path, static_cast<double*>(out));
}

Status SetStringList(const Value& v, void* out, const FieldPath& path) {
  auto* o = static_cast<std::vector<std::string>*>(out);
  if (v.IsNull()) {
    o->clear();
    return {};
  }
  if (!v.IsArray()) return Fail(MismatchError(v, path.Text(), "list of strings"));
  // Every element is decoded and the first error kept; a bad element
  // leaves its slot as the zero value.
  std::vector<std::string> list;
  list.reserve(v.size());
  Status first;
  for (Value e : v.Elements()) {
    if (e.IsString()) {
      list.emplace_back(e.String());
    } else {
      list.emplace_back();
      if (!e.IsNull() && first) first = Fail(MismatchError(e, path.Text(), "string"));
    }
  }
  *o = std::move(list);
  return first;
}

Status SetStringMap(const Value& v, void* out, const FieldPath& path) {
  auto* o = static_cast<std::map<std::string, std::string>*>(out);
  if (v.IsNull()) {
    o->clear();
    return {};
  }
  if (!v.IsObject()) return Fail(MismatchError(v, path.Text(), "map of strings"));
  Status first;
  for (const Member& m : v.Members()) {
    if (m.value.IsString()) {
      (*o)[std::string(m.key)] = std::string(m.value.String());
    } else if (m.value.IsNull()) {
      (*o)[std::string(m.key)] = std::string();
    } else if (first) {
      first = Fail(MismatchError(m.value, path.Text() + "." + std::string(m.key), "string"));
    }
  }
  return first;
}

Status SetRaw(const Value& v, void* out, const FieldPath&) {
  static_cast<std::string*>(out)->assign(v.Raw());
  return {};
}

Status SetAny(const Value& v, void* out, const FieldPath&) {
  *static_cast<Value*>(out) = v;
  return {};
}

}  // namespace

Fields& Fields::String(std::string name, std::string* out) { return AddPlain(std::move(name), out, &SetString); }
Fields& Fields::Bool(std::string name, bool* out) { return AddPlain(std::move(name), out, &SetBool); }
Fields& Fields::Double(std::string name, double* out) { return AddPlain(std::move(name), out, &SetDouble); }
Fields& Fields::OptString(std::string name, std::optional<std::string>* out) {
  return AddPlain(std::move(name), out, &SetOpt<std::string, SetString>);
}
Fields& Fields::OptBool(std::string name, std::optional<bool>* out) {
  return AddPlain(std::move(name), out, &SetOpt<bool, SetBool>);
}
Fields& Fields::OptDouble(std::string name, std::optional<double>* out) {
  return AddPlain(std::move(name), out, &SetOpt<double, SetDouble>);
}
Fields& Fields::StringList(std::string name, std::vector<std::string>* out) {
  return AddPlain(std::move(name), out, &SetStringList);
}
Fields& Fields::StringMap(std::string name, std::map<std::string, std::string>* out) {
  return AddPlain(std::move(name), out, &SetStringMap);
}
Fields& Fields::Raw(std::string name, std::string* out) { return AddPlain(std::move(name), out, &SetRaw); }
Fields& Fields::Any(std::string name, Value* out) { return AddPlain(std::move(name), out, &SetAny); }

Fields& Fields::Object(std::string name, const Fields* nested) {
  return Add(std::move(name), [nested](const Value& v, const std::string& path) -> Status {
    return nested->DecodeAt(v, path);
  });
}

Fields& Fields::Custom(std::string name, Setter setter) { return Add(std::move(name), std::move(setter)); }

Fields& Fields::DisallowUnknown() {
  disallow_unknown_ = true;
  return *this;
}

Status Fields::Decode(const Value& v) const { return DecodeAt(v, record_); }

const Fields::Field* Fields::Match(std::string_view key, std::size_t& hint) const {
  const std::size_t n = fields_.size();
  // With every name once, the one exact match may be looked for from the
  // hint on (members skip omitted fields but keep their order); otherwise
  // the first field of the name must win.
  const std::size_t from = repeated_name_ || hint >= n ? 0 : hint;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = from + k < n ? from + k : from + k - n;
    if (fields_[i].name == key) {
      hint = i + 1;
      return &fields_[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (EqualFold(fields_[i].name, key)) {
      hint = i + 1;
      return &fields_[i];
    }
  }
  return nullptr;
}

Status Fields::DecodeAt(const Value& v, const std::string& path) const {
  if (v.IsNull()) return {};
  if (!v.IsObject()) {
    auto detail = std::make_shared<TypeError>();
    detail->json_type = std::string(KindName(v.kind()));
    if (v.IsNumber()) detail->json_type += " " + std::string(v.NumberText());
    detail->field = path;
    detail->target = record_;
    detail->offset = v.Offset();
    Error err = Errorf("json: cannot decode {} into the record {}", detail->json_type, path);
    return Fail(err.WithDetail(std::move(detail)));
  }
  Status first;
  std::size_t hint = 0;
  for (const Member& m : v.Members()) {
    const Field* field = Match(m.key, hint);
    if (field == nullptr) {
      if (disallow_unknown_ && first) {
        std::string q;
        AppendString(&q, m.key, false);
        first = Fail(Errorf("json: unknown field {}", q));
      }
      continue;
    }
    Status st = field->plain != nullptr ? field->plain(m.value, field->out, FieldPath{path, field->name})
                                        : field->set(m.value, path + "." + field->name);
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace tovra::json
