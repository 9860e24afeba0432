#include "internal/shellwords/scope.h"

#include <algorithm>

#include "internal/shellwords/tables.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

namespace {

template <class V>
auto ByName(V& v, std::string_view name) {
  return std::lower_bound(v.begin(), v.end(), name,
                          [](const Vars::Entry& e, std::string_view n) { return e.first < n; });
}

const Binding kUnknown{};

}  // namespace

const Binding* Vars::Find(std::string_view name) const {
  if (!data_) return nullptr;
  auto it = ByName(*data_, name);
  return it != data_->end() && it->first == name ? it->second.get() : nullptr;
}

BindingPtr Vars::Get(std::string_view name) const {
  if (!data_) return nullptr;
  auto it = ByName(*data_, name);
  return it != data_->end() && it->first == name ? it->second : nullptr;
}

std::vector<Vars::Entry>& Vars::Mutable() {
  if (!data_) {
    data_ = std::make_shared<std::vector<Entry>>();
  } else if (data_.use_count() > 1) {
    data_ = std::make_shared<std::vector<Entry>>(*data_);
  }
  return *data_;
}

void Vars::Store(std::string_view name, BindingPtr b) {
  if (data_) {
    auto it = ByName(*data_, name);
    if (it != data_->end() && it->first == name) {
      if (it->second == b) return;
      auto& v = Mutable();
      ByName(v, name)->second = std::move(b);
      return;
    }
  }
  if (Size() >= kMaxVarNames) return;
  auto& v = Mutable();
  v.insert(ByName(v, name), Entry{std::string(name), std::move(b)});
}

void Vars::Erase(std::string_view name) {
  if (Find(name) == nullptr) return;
  auto& v = Mutable();
  v.erase(ByName(v, name));
}

Vars MergeVars(std::span<const Vars> tables) {
  if (tables.empty()) return Vars{};
  const Vars& first = tables[0];
  bool all_same = true;
  for (const Vars& t : tables.subspan(1)) all_same = all_same && t.SharesWith(first);
  if (all_same) return first;
  Vars out;
  for (const Vars::Entry& e : first.Entries()) {
    bool keep = true;
    for (const Vars& t : tables.subspan(1)) {
      const Binding* b = t.Find(e.first);
      if (b == nullptr || !(b == e.second.get() || *b == *e.second)) {
        keep = false;
        break;
      }
    }
    if (keep) out.Store(e.first, e.second);
  }
  return out;
}

bool IsVarName(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsPositionalKey(std::string_view name) {
  return name == "@" || (name.size() == 1 && name[0] >= '1' && name[0] <= '9');
}

bool ResolveScope::IsTop(const shellsyntax::Node* n) const {
  return std::binary_search(top.begin(), top.end(), n);
}

bool ResolveScope::Tainted(std::string_view name) const {
  if (taint.contains(name)) return true;
  if (!IsVarName(name) || taint_options_reversed.empty()) return false;
  // An option word taints name when it ends with name and at least two
  // bytes come before it: its reversed text begins with name reversed and
  // is at least two bytes longer. Reversed texts beginning with the name
  // are adjacent; those only one byte longer are the name and one more byte
  // ("-name" or "+name"), at most two of them, so the third at the latest
  // answers.
  std::string rev(name.rbegin(), name.rend());
  auto it = taint_options_reversed.lower_bound(rev);
  for (int i = 0; i < 3 && it != taint_options_reversed.end() && it->starts_with(rev); ++i, ++it) {
    if (it->size() >= rev.size() + 2) return true;
  }
  return false;
}

void ResolveScope::TaintOperand(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) {
    if (text.size() >= 3) taint_options_reversed.emplace(text.rbegin(), text.rend());
    return;
  }
  std::string_view prefix = text.substr(0, text.find_first_of("=[+"));
  if (IsVarName(prefix)) taint.emplace(prefix);
}

const Binding* Lookup(const Walker& w, std::string_view name) {
  const ResolveScope& s = w.scope;
  if (s.off) return &kUnknown;
  const bool positional = IsPositionalKey(name);
  if (!positional && !IsVarName(name)) return &kUnknown;
  if (s.Tainted(name)) return &kUnknown;
  if (GetTables().special_parameters.Has(name)) return &kUnknown;
  if (s.pos_off && positional) return &kUnknown;
  const Binding* b = s.vars.Find(name);
  return b != nullptr ? b : &kUnknown;
}

void Forget(Walker& w, std::string_view name) {
  const Binding* b = w.scope.vars.Find(name);
  if (b != nullptr && !b->ro) w.scope.vars.Erase(name);
}

void Clobber(Walker& w) { w.scope.vars.Clear(); }

void Store(Walker& w, std::string_view name, Binding b) {
  w.scope.vars.Store(name, std::make_shared<const Binding>(std::move(b)));
}

bool MayHaveReturned(const Walker& w) {
  for (const CallFrame& f : w.frames) {
    if (f.returned) return true;
  }
  return false;
}

void Bind(Walker& w, std::string_view name, Binding b) {
  if (b.state == BindState::kUnknown || w.scope.ro.contains(name) || MayHaveReturned(w)) {
    Forget(w, name);
    return;
  }
  Store(w, name, std::move(b));
}

void BindRO(Walker& w, std::string_view name, Binding b) {
  const Binding* old = w.scope.vars.Find(name);
  if (old != nullptr && old->ro) return;
  if (b.state == BindState::kSet && !MayHaveReturned(w)) {
    b.ro = true;
    Store(w, name, std::move(b));
    return;
  }
  Forget(w, name);
}

}  // namespace tovra::shellwords
