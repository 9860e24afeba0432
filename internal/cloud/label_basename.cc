#include "internal/cloud/label_basename.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/cloud/label_classes.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/hidden.h"

namespace tovra::cloud {
namespace {

constexpr std::array<char32_t, 15> kLookalikeSlashes{0x1735, 0xFF0F, 0x2041, 0x2215, 0x2044, 0x2571, 0x27CB, 0x29F8,
                                                     0x1D23A, 0x31D2, 0x31D3, 0x2F03, 0x29F6, 0x2AFD, 0x2AFB};

bool IsLookalikeSlash(char32_t c) {
  return std::find(kLookalikeSlashes.begin(), kLookalikeSlashes.end(), c) != kLookalikeSlashes.end();
}

bool IsNonASCIISpace(char32_t c) {
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ASCII-only quoted form of a code point, without its quotes.
std::string Escape(char32_t c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  if (c <= 0xFFFF) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  return fmt::format("\\U{:08x}", static_cast<unsigned>(c));
}

std::size_t Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Steps shared by the rewrite and the fault list: cut at the first NUL, then
// keep what follows the last '/'.
std::string_view StripPath(std::string_view s, bool* nul, bool* slash) {
  if (auto z = s.find('\0'); z != std::string_view::npos) {
    s = s.substr(0, z);
    if (nul) *nul = true;
  }
  if (auto sl = s.rfind('/'); sl != std::string_view::npos) {
    s = s.substr(sl + 1);
    if (slash) *slash = true;
  }
  return s;
}

}  // namespace

bool NeedsRendering(char32_t c) { return IsLookalikeSlash(c) || textutil::IsHiddenOrControl(c) || IsNonASCIISpace(c); }

bool IsLabelBasename(std::string_view s) {
  if (s.find('\0') != std::string_view::npos || s.find('/') != std::string_view::npos) return false;
  std::size_t units = 0;
  while (!s.empty()) {
    const textfmt::DecodedRune r = textfmt::DecodeRune(s);
    if (r.valid && NeedsRendering(r.rune)) return false;
    units += r.valid ? Units(r.rune) : 1;
    s.remove_prefix(r.size);
  }
  return units <= kBasenameMaxUnits;
}

std::string LabelBasename(std::string_view in) {
  const std::string_view s = StripPath(in, nullptr, nullptr);
  if (IsLabelBasename(s)) return std::string(s);
  std::string out;
  std::size_t units = 0;
  std::size_t cut = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    const textfmt::DecodedRune r = textfmt::DecodeRune(rest);
    if (r.valid && NeedsRendering(r.rune)) {
      const std::string esc = Escape(r.rune);
      out += esc;
      units += esc.size();
    } else {
      out.append(rest.substr(0, r.size));
      units += r.valid ? Units(r.rune) : 1;
    }
    rest.remove_prefix(r.size);
    if (units <= kBasenameMaxUnits - 1) cut = out.size();
    if (units > kBasenameMaxUnits) {
      out.resize(cut);
      out += "\u2026";
      return out;
    }
  }
  return out;
}

std::vector<std::string_view> BasenameFaults(std::string_view in) {
  bool nul = false;
  bool slash = false;
  const std::string_view s = StripPath(in, &nul, &slash);
  bool lookalike = false;
  bool hidden = false;
  bool space = false;
  std::size_t units = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    const textfmt::DecodedRune r = textfmt::DecodeRune(rest);
    if (r.valid && IsLookalikeSlash(r.rune)) {
      lookalike = true;
      units += Escape(r.rune).size();
    } else if (r.valid && textutil::IsHiddenOrControl(r.rune)) {
      hidden = true;
      units += Escape(r.rune).size();
    } else if (r.valid && IsNonASCIISpace(r.rune)) {
      space = true;
      units += Escape(r.rune).size();
    } else {
      units += r.valid ? Units(r.rune) : 1;
    }
    rest.remove_prefix(r.size);
  }
  const std::array<bool, 6> set{slash, nul, lookalike, hidden, space, units > kBasenameMaxUnits};
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i]) out.push_back(kNameRepairs[i].reason);
  }
  return out;
}

TovraEvent BoundBasenameLabels(const TovraEvent& event) {
  TovraEvent out = event;
  if (event.labels.empty()) return out;
  LabelTables& tables = ForwarderLabelTables();
  for (const std::string& key : tables.BaseNameKeys()) {
    auto it = out.labels.find(key);
    if (it == out.labels.end() || IsLabelBasename(it->second)) continue;
    const std::vector<std::string_view> faults = BasenameFaults(it->second);
    it->second = LabelBasename(it->second);
    if (RefusedLabelCounter* c = tables.BaseNameRefused(key)) c->Add();
    for (std::string_view reason : faults) {
      RefusedLabelCounter* c = tables.NameRepaired(key, reason);
      if (c == nullptr) continue;
      c->Add();
      if (!c->TakeWarning()) continue;
      log::Warn(
          "cloud boundary: label {} held {}, which a basename-class label must not carry, and was rewritten before "
          "upload; a producer wrote it. Counted in /health forwarder.label_values_cut_to_basename and "
          "forwarder.label_values_cut_to_basename_by_reason[{}][{}] (first occurrence of this reason for this key "
          "this process; the value is not logged)",
          textfmt::QuoteText(key), NameRepairExplanation(reason), textfmt::QuoteText(key), textfmt::QuoteText(reason));
    }
  }
  return out;
}

}  // namespace tovra::cloud
