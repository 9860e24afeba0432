// The variable table and the resolution scope: which variables the text
// itself proves a value for, which names must never be resolved, and the
// table operations of the walk (lookup, bind, forget, clobber, isolate,
// merge). Proof, not guess: a lookup answers unknown for anything it cannot
// prove.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellwords {

struct Walker;

// At most this many names are held in one table; a further name stays unknown.
inline constexpr size_t kMaxVarNames = 64;

enum class BindState : unsigned char { kUnknown, kSet, kUnset };

struct Binding {
  BindState state = BindState::kUnknown;
  std::vector<std::string> vals;  // a set scalar: one value; a set array: its elements
  bool arr = false;
  bool ro = false;  // made by a read-only declaration

  bool operator==(const Binding&) const = default;

  static Binding Scalar(std::string v) { return {BindState::kSet, {std::move(v)}, false, false}; }
  static Binding Array(std::vector<std::string> v) { return {BindState::kSet, std::move(v), true, false}; }
  static Binding Unset() { return {BindState::kUnset, {}, false, false}; }
};

using BindingPtr = std::shared_ptr<const Binding>;

// A table of bindings by name. Copies share their entries until one of them
// changes (branch points copy the table often; most copies never change).
class Vars {
 public:
  using Entry = std::pair<std::string, BindingPtr>;

  // The binding of name, or null.
  const Binding* Find(std::string_view name) const;
  BindingPtr Get(std::string_view name) const;
  // Writes the binding; a new name only while fewer than kMaxVarNames are held.
  void Store(std::string_view name, BindingPtr b);
  void Erase(std::string_view name);
  void Clear() { data_.reset(); }
  size_t Size() const { return data_ ? data_->size() : 0; }
  std::span<const Entry> Entries() const {
    return data_ ? std::span<const Entry>(*data_) : std::span<const Entry>();
  }
  // The same entries as other without comparing them (a copy not yet changed).
  bool SharesWith(const Vars& other) const { return data_ == other.data_; }

 private:
  std::vector<Entry>& Mutable();
  std::shared_ptr<std::vector<Entry>> data_;  // sorted by name; null: empty
};

// Keeps exactly the bindings equal on every table: a name only when every
// table holds it with equal bindings (the first table's is kept). No tables
// give an empty table.
Vars MergeVars(std::span<const Vars> tables);

struct ResolveScope {
  Vars vars;
  // Names never resolved.
  std::set<std::string, std::less<>> taint;
  // Option words ("-vname") whose every name suffix from the third byte on
  // is tainted, kept reversed so that a suffix test is a prefix search.
  std::set<std::string, std::less<>> taint_options_reversed;
  // Names some readonly declaration anywhere in the text names.
  std::set<std::string, std::less<>> ro;
  bool off = false;       // every lookup answers unknown
  bool no_split = false;  // the text mentions IFS: unquoted values are never resolved
  bool pos_off = false;   // positional parameters are not resolved
  std::vector<const shellsyntax::Node*> top;  // commands of top-level statements, by address
  std::set<std::string, std::less<>> func_names;

  bool Tainted(std::string_view name) const;
  // Whether n is the command of a top-level statement.
  bool IsTop(const shellsyntax::Node* n) const;
  // Taints what one literal operand of a command could name: for an option
  // word every name suffix from its third byte on; for any other text its
  // part before the first "=", "[" or "+", when that is a name.
  void TaintOperand(std::string_view text);
};

// Whether text is a shell variable name: a letter or "_", then letters, digits or "_".
bool IsVarName(std::string_view text);
// "@" and "1" to "9".
bool IsPositionalKey(std::string_view name);

// The binding of name in the walker's scope; unknown when it cannot be
// proved. Valid until the table changes.
const Binding* Lookup(const Walker& w, std::string_view name);
void Forget(Walker& w, std::string_view name);
void Clobber(Walker& w);
void Store(Walker& w, std::string_view name, Binding b);
void Bind(Walker& w, std::string_view name, Binding b);
void BindRO(Walker& w, std::string_view name, Binding b);
// Some open call frame has walked a return.
bool MayHaveReturned(const Walker& w);

}  // namespace tovra::shellwords
