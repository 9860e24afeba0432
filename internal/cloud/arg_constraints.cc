#include "internal/cloud/arg_constraints.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/cloud/policy_text.h"
#include "internal/json/fold.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

json::ParseOptions Options() {
  json::ParseOptions o;
  o.max_depth = kMaxConstraintNesting;
  return o;
}

// The members of an object as a decoder into a map keeps them: the last
// member of each key, keys in byte order.
std::map<std::string_view, json::Value> LastMembers(const json::Value& object) {
  std::map<std::string_view, json::Value> out;
  for (const json::Member& m : object.Members()) out.insert_or_assign(m.key, m.value);
  return out;
}

Error NotInto(const json::Value& v, std::string_view target) {
  return Errorf("json: cannot decode {} into a value of type {}", json::KindName(v.kind()), target);
}

Result<double> JsonNumber(const json::Value& v) {
  if (v.IsNull()) return 0.0;
  if (v.IsNumber()) {
    if (auto d = v.Double()) return *d;
  }
  return Fail(Errorf("expected a number, got {}", v.Raw()));
}

Result<std::vector<std::string>> JsonStringList(const json::Value& v) {
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsArray() || !CheckNumbersInRange(v)) return Fail(Errorf("expected an array, got {}", v.Raw()));
  if (v.size() > kMaxConstraintListEntries) {
    return Fail(Errorf("list of {} entries exceeds the limit of {}", v.size(), kMaxConstraintListEntries));
  }
  out.reserve(v.size());
  for (const json::Value e : v.Elements()) out.push_back(DefaultText(e));
  return out;
}

// One argument's value inside a parsed document that `doc` keeps alive.
Result<ConstraintSpec> SpecFromValue(const json::Value& v, std::shared_ptr<const json::Document> doc) {
  ConstraintSpec spec;
  spec.document = std::move(doc);
  if (v.IsNull()) return spec;  // an operator object without operators
  if (!v.IsObject()) {
    if (auto st = CheckNumbersInRange(v); !st) return Fail(Wrap(st.error(), "unparseable constraint"));
    spec.exact = v;
    spec.has_exact = true;
    return spec;
  }
  std::size_t unknown_total = 0;
  for (const auto& [key, op] : LastMembers(v)) {
    if (key == "max" || key == "min") {
      auto n = JsonNumber(op);
      if (!n) return Fail(Wrap(n.error(), key));
      (key == "max" ? spec.max : spec.min) = *n;
      (key == "max" ? spec.has_max : spec.has_min) = true;
    } else if (key == "in" || key == "not_in") {
      auto list = JsonStringList(op);
      if (!list) return Fail(Wrap(list.error(), key));
      (key == "in" ? spec.in : spec.not_in) = std::move(*list);
      (key == "in" ? spec.has_in : spec.has_not_in) = true;
    } else {
      // Keys come in byte order, so the names kept are the first of the sorted list.
      if (spec.unknown_ops.size() < kMaxReportedUnknownOperators) spec.unknown_ops.emplace_back(key);
      ++unknown_total;
    }
  }
  if (unknown_total > 0) {
    std::string names = fmt::format("{}", fmt::join(spec.unknown_ops, ", "));
    if (unknown_total > spec.unknown_ops.size()) {
      names += fmt::format(" and {} more", unknown_total - spec.unknown_ops.size());
    }
    return Fail(Errorf("unknown_constraint_operator: {}", names));
  }
  return spec;
}

void AppendDefaultText(std::string* out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out->append("<nil>");
      return;
    case json::Kind::kBool:
      out->append(v.Bool() ? "true" : "false");
      return;
    case json::Kind::kNumber: {
      auto d = v.Double();
      out->append(d ? FormatNumberText(*d) : std::string(v.NumberText()));
      return;
    }
    case json::Kind::kString:
      out->append(v.String());
      return;
    case json::Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const json::Value e : v.Elements()) {
        if (!first) out->push_back(' ');
        first = false;
        AppendDefaultText(out, e);
      }
      out->push_back(']');
      return;
    }
    case json::Kind::kObject: {
      out->append("map[");
      bool first = true;
      for (const auto& [key, value] : LastMembers(v)) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(key).push_back(':');
        AppendDefaultText(out, value);
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

Status CheckNumbersInRange(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber:
      if (!v.Double()) {
        return Fail(Errorf("json: cannot decode number {} into a value of type number", v.NumberText()));
      }
      return {};
    case json::Kind::kArray:
      for (const json::Value e : v.Elements()) {
        if (auto st = CheckNumbersInRange(e); !st) return st;
      }
      return {};
    case json::Kind::kObject:
      for (const json::Member& m : v.Members()) {
        if (auto st = CheckNumbersInRange(m.value); !st) return st;
      }
      return {};
    default:
      return {};
  }
}

std::string DefaultText(const json::Value& v) {
  std::string out;
  AppendDefaultText(&out, v);
  return out;
}

std::optional<double> ToFloat(const json::Value& v) {
  if (v.IsNumber()) {
    auto d = v.Double();
    if (d && std::isfinite(*d)) return *d;
    return std::nullopt;
  }
  if (v.IsString()) return ParseNumberText(TrimSpaceText(v.String()));
  return std::nullopt;
}

bool ValuesEqual(const json::Value& expected, const json::Value& actual) {
  if (auto e = ToFloat(expected)) {
    auto a = ToFloat(actual);
    return a && *a == *e;
  }
  return DefaultText(expected) == DefaultText(actual);
}

bool ContainsFold(const std::vector<std::string>& list, const json::Value& value) {
  // A string is its own default text form; only other kinds need building.
  std::string built;
  const std::string_view text = value.IsString() ? value.String() : std::string_view(built = DefaultText(value));
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return json::EqualFold(e, text); });
}

ConstraintCheck CheckSpec(const ConstraintSpec& spec, std::string_view name, const json::Value& value) {
  // Quoted only for a failure: a passing check builds no text.
  const auto q = [name] { return textfmt::QuoteText(name); };
  if (spec.has_exact) {
    if (ValuesEqual(spec.exact, value)) return {};
    return {false, fmt::format("field {} must equal {}, got {}", q(), DefaultText(spec.exact), DefaultText(value))};
  }
  if (spec.has_min || spec.has_max) {
    const auto n = ToFloat(value);
    if (!n) {
      return {false,
              fmt::format("field {} has a numeric bound but the value {} is not a number", q(), DefaultText(value))};
    }
    if (spec.has_min && *n < spec.min) {
      return {false, fmt::format("field {} = {} is below the minimum {}", q(), FormatNumberText(*n),
                                 FormatNumberText(spec.min))};
    }
    if (spec.has_max && *n > spec.max) {
      return {false, fmt::format("field {} = {} exceeds the maximum {}", q(), FormatNumberText(*n),
                                 FormatNumberText(spec.max))};
    }
  }
  if (spec.has_in && !ContainsFold(spec.in, value)) {
    return {false, fmt::format("field {} = {} is not one of [{}]", q(), DefaultText(value), fmt::join(spec.in, ", "))};
  }
  if (spec.has_not_in && ContainsFold(spec.not_in, value)) {
    return {false, fmt::format("field {} = {} is excluded", q(), DefaultText(value))};
  }
  return {};
}

ConstraintCheck Constraints::Check(const json::Value* arguments) const {
  for (const auto& [name, spec] : specs) {
    std::optional<json::Value> value;
    if (arguments != nullptr && arguments->IsObject()) value = arguments->FindExact(name);
    if (!value) {
      return {false, fmt::format("field {} is constrained but absent from the call", textfmt::QuoteText(name))};
    }
    if (ConstraintCheck c = CheckSpec(spec, name, *value); !c.passes) return c;
  }
  return {};
}

Result<Constraints> ParseConstraints(std::string_view raw) {
  Constraints out;
  if (raw.empty()) return out;
  auto parsed = json::ParseOwned(std::string(raw), Options());
  if (!parsed) return Fail(Wrap(parsed.error(), "constraints must be an object"));
  auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  const json::Value root = doc->Root();
  if (root.IsNull()) return out;
  if (!root.IsObject()) {
    return Fail(Wrap(NotInto(root, "object"), "constraints must be an object"));
  }
  const auto members = LastMembers(root);
  if (members.size() > kMaxConstrainedArguments) {
    return Fail(
        Errorf("constraints name {} arguments, more than the limit of {}", members.size(), kMaxConstrainedArguments));
  }
  for (const auto& [name, value] : members) {
    auto spec = SpecFromValue(value, doc);
    if (!spec)
      return Fail(WrapAs(spec.error(), fmt::format("field {}: {}", textfmt::QuoteText(name), spec.error().Text())));
    out.specs.emplace(std::string(name), std::move(*spec));
  }
  return out;
}

Result<ConstraintSpec> ParseConstraintSpec(std::string_view raw) {
  auto parsed = json::ParseOwned(std::string(raw), Options());
  if (!parsed) return Fail(Wrap(parsed.error(), "unparseable constraint"));
  auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  const json::Value root = doc->Root();
  return SpecFromValue(root, std::move(doc));
}

}  // namespace tovra::cloud
