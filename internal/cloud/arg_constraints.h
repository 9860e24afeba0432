// The argument-constraint language of cloud-policy rules: a JSON object that
// bounds the values of named arguments of a tool call. A rule carrying one
// applies only when the call violates it.
//
//   {"timeout": {"max": 60}, "mode": {"in": ["read", "list"]},
//    "path": "/tmp", "force": {"not_in": [true]}, "token": {}}
//
// An argument maps either to an operator object ("min", "max", "in",
// "not_in"; null or {} only requires the argument to be present) or to any
// other JSON value, which the argument must equal. Parsing and checking touch
// no shared state; every value here is immutable once built.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::cloud {

// Bounds on one constraint document, which comes from outside: distinct
// argument names, entries of one "in" or "not_in" list, unknown operator names
// quoted in an error, and the nesting of documents and call arguments.
inline constexpr std::size_t kMaxConstrainedArguments = 256;
inline constexpr std::size_t kMaxConstraintListEntries = 1024;
inline constexpr std::size_t kMaxReportedUnknownOperators = 16;
inline constexpr std::size_t kMaxConstraintNesting = 512;

// One argument's constraint: the exact value alone, or any combination of
// the four operators.
struct ConstraintSpec {
  json::Value exact;  // valid while `document` lives
  bool has_exact = false;
  double min = 0;
  bool has_min = false;
  double max = 0;
  bool has_max = false;
  std::vector<std::string> in;  // default text forms
  bool has_in = false;
  std::vector<std::string> not_in;
  bool has_not_in = false;
  // Operator names the language does not know, sorted; a spec that has any is
  // never accepted by the parser.
  std::vector<std::string> unknown_ops;
  // Owns the parsed text that `exact` points into.
  std::shared_ptr<const json::Document> document;
};

struct ConstraintCheck {
  bool passes = true;
  std::string reason;  // why not; empty when it passes
};

// The argument name and its value; the value must belong to a live document.
ConstraintCheck CheckSpec(const ConstraintSpec& spec, std::string_view name, const json::Value& value);

// The parsed constraint document: one spec per argument name, in byte order.
struct Constraints {
  std::map<std::string, ConstraintSpec, std::less<>> specs;

  bool empty() const { return specs.empty(); }
  // Checks the call's decoded arguments: an object, or nullptr when the call
  // carried none (every argument is then absent). The first failing argument
  // in byte order of the names is the answer.
  ConstraintCheck Check(const json::Value* arguments) const;
};

// Empty input gives an empty map. Errors: "constraints must be an object: ...",
// "field \"name\": ..." for the first failing argument in byte order.
Result<Constraints> ParseConstraints(std::string_view raw);

// One argument's raw value. On error the spec built so far is lost; callers
// that need it use ParseConstraints, which names the argument.
Result<ConstraintSpec> ParseConstraintSpec(std::string_view raw);

// Value operations of the language, for callers and tests.
//
// The default text form: a string as is, true/false, null as "<nil>", a
// number by FormatNumberText, an array "[a b]", an object "map[k:v ...]" with
// keys sorted (duplicate keys: the last wins).
std::string DefaultText(const json::Value& v);
// A number, or a text that spells one after trimming white space; nullopt
// for everything else (NaN and infinities included).
std::optional<double> ToFloat(const json::Value& v);
// Numeric equality when the expected value is a number by ToFloat, else
// byte equality of the default text forms.
bool ValuesEqual(const json::Value& expected, const json::Value& actual);
// The value's default text form equals some entry under simple case folding.
bool ContainsFold(const std::vector<std::string>& list, const json::Value& value);

// The error a decoder into generic values gives for a number beyond the
// double range anywhere inside v; success otherwise.
Status CheckNumbersInRange(const json::Value& v);

}  // namespace tovra::cloud
