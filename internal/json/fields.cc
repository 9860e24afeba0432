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
  Error err = Errorf("json: cannot unmarshal {} into field {} of type {}", detail->json_type,
                     detail->field, detail->target);
  return err.WithDetail(std::move(detail));
}

Fields::Fields(std::string record_name) : record_(std::move(record_name)) {}

Fields& Fields::Add(std::string name, Setter setter) {
  fields_.push_back(Field{std::move(name), std::move(setter)});
  return *this;
}

std::string Fields::IntName(bool is_signed, std::size_t bytes) {
  return (is_signed ? "int" : "uint") + std::to_string(bytes * 8);
}

Fields& Fields::String(std::string name, std::string* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    if (!v.IsString()) return Fail(MismatchError(v, path, "string"));
    out->assign(v.String());
    return {};
  });
}

Fields& Fields::Bool(std::string name, bool* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    if (!v.IsBool()) return Fail(MismatchError(v, path, "bool"));
    *out = v.Bool();
    return {};
  });
}

namespace {

Status DecodeDouble(const Value& v, const std::string& path, double* out) {
  if (!v.IsNumber()) return Fail(MismatchError(v, path, "double"));
  auto r = v.Double();
  if (!r) return Fail(MismatchError(v, path, "double"));
  *out = *r;
  return {};
}

}  // namespace

Fields& Fields::Double(std::string name, double* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    return DecodeDouble(v, path, out);
  });
}

Fields& Fields::OptString(std::string name, std::optional<std::string>* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    if (!v.IsString()) return Fail(MismatchError(v, path, "string"));
    *out = std::string(v.String());
    return {};
  });
}

Fields& Fields::OptBool(std::string name, std::optional<bool>* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    if (!v.IsBool()) return Fail(MismatchError(v, path, "bool"));
    *out = v.Bool();
    return {};
  });
}

Fields& Fields::OptDouble(std::string name, std::optional<double>* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    double d = 0;
    if (auto st = DecodeDouble(v, path, &d); !st) return st;
    *out = d;
    return {};
  });
}

Fields& Fields::StringList(std::string name, std::vector<std::string>* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsArray()) return Fail(MismatchError(v, path, "string list"));
    // Go decodes every element and keeps the first error; a bad element
    // leaves its slot as the zero value.
    std::vector<std::string> list;
    list.reserve(v.size());
    Status first;
    for (Value e : v.Elements()) {
      if (e.IsString()) {
        list.emplace_back(e.String());
      } else {
        list.emplace_back();
        if (!e.IsNull() && first) first = Fail(MismatchError(e, path, "string"));
      }
    }
    *out = std::move(list);
    return first;
  });
}

Fields& Fields::StringMap(std::string name, std::map<std::string, std::string>* out) {
  return Add(std::move(name), [out](const Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsObject()) return Fail(MismatchError(v, path, "string map"));
    Status first;
    for (const Member& m : v.Members()) {
      if (m.value.IsString()) {
        (*out)[std::string(m.key)] = std::string(m.value.String());
      } else if (m.value.IsNull()) {
        (*out)[std::string(m.key)] = std::string();
      } else if (first) {
        first = Fail(MismatchError(m.value, path + "." + std::string(m.key), "string"));
      }
    }
    return first;
  });
}

Fields& Fields::Raw(std::string name, std::string* out) {
  return Add(std::move(name), [out](const Value& v, const std::string&) -> Status {
    out->assign(v.Raw());
    return {};
  });
}

Fields& Fields::Any(std::string name, Value* out) {
  return Add(std::move(name), [out](const Value& v, const std::string&) -> Status {
    *out = v;
    return {};
  });
}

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

Status Fields::DecodeAt(const Value& v, const std::string& path) const {
  if (v.IsNull()) return {};
  if (!v.IsObject()) {
    auto detail = std::make_shared<TypeError>();
    detail->json_type = std::string(KindName(v.kind()));
    if (v.IsNumber()) detail->json_type += " " + std::string(v.NumberText());
    detail->field = path;
    detail->target = record_;
    detail->offset = v.Offset();
    Error err = Errorf("json: cannot unmarshal {} into record {}", detail->json_type, path);
    return Fail(err.WithDetail(std::move(detail)));
  }
  Status first;
  for (const Member& m : v.Members()) {
    const Field* field = nullptr;
    for (const Field& f : fields_) {
      if (f.name == m.key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields_) {
        if (EqualFold(f.name, m.key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) {
      if (disallow_unknown_ && first) {
        std::string q;
        AppendString(&q, m.key, false);
        first = Fail(Errorf("json: unknown field {}", q));
      }
      continue;
    }
    Status st = field->set(m.value, path + "." + field->name);
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace tovra::json
