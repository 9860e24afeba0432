#include "internal/intent/axr/record.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/textfmt/quote.h"

namespace tovra::axr {
namespace {

constexpr std::array<std::string_view, 12> kCapabilities{
    "fs:read",   "fs:write",  "fs:delete", "net:fetch", "net:package", "net:serve",
    "proc:exec", "sys:config", "vcs:read", "vcs:write", "data:query",  "other"};
constexpr std::array<std::string_view, 6> kSensitivities{"s0-public",   "s1-project",   "s2-config",
                                                         "s3-external", "s4-sensitive", "s5-credential"};

constexpr bool LaterByteOK(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '+' || c == '-';
}

Error InvalidToken(std::string_view field, std::string_view value) {
  return WrapAs(Error(kErrInvalid), fmt::format("invalid AXR: invalid {} token: {}", field, textfmt::QuoteText(value)));
}

// The normalised token into *out, or the error naming the field.
Status NormField(std::string_view field, std::string_view value, std::string* out) {
  if (!NormalizeToken(value, out)) return std::unexpected(InvalidToken(field, value));
  return {};
}

// The normalised tokens, sorted and unique, into *out.
Status NormSet(std::string_view field, std::span<const std::string> values, std::vector<std::string>* out) {
  if (values.empty()) return {};
  out->reserve(values.size());
  for (const std::string& v : values) {
    if (auto st = NormField(field, v, &out->emplace_back()); !st) return st;
  }
  // The lists are short and often in order already: sorting only moves
  // the strings when they are not.
  if (out->size() > 1) {
    if (!std::is_sorted(out->begin(), out->end())) std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
  }
  return {};
}

}  // namespace

std::vector<std::string> Capabilities() { return {kCapabilities.begin(), kCapabilities.end()}; }
std::vector<std::string> Sensitivities() { return {kSensitivities.begin(), kSensitivities.end()}; }

int CapabilityIndex(std::string_view cap) {
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    if (kCapabilities[i] == cap) return static_cast<int>(i);
  }
  return -1;
}

int SensitivityRank(std::string_view sens) {
  for (std::size_t i = 0; i < kSensitivities.size(); ++i) {
    if (kSensitivities[i] == sens) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Every record part passes through here, so each byte is checked and
// lowered by one table look-up (0: not allowed after the first byte), and
// the text is copied only once it is known to be a token. The parts are
// nearly always lower case already: those are copied as they stand.
constexpr std::array<char, 256> kLaterLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char low = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (c < 0x80 && LaterByteOK(low)) t[static_cast<std::size_t>(c)] = low;
  }
  return t;
}();

inline char LaterLower(char c) { return kLaterLower[static_cast<unsigned char>(c)]; }

}  // namespace

bool NormalizeToken(std::string_view text, std::string* out) {
  if (text.empty()) return false;
  const char first = LaterLower(text[0]);
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  bool upper = first != text[0];
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = LaterLower(text[i]);
    if (c == 0) return false;
    upper = upper || c != text[i];
  }
  if (out == nullptr) return true;
  out->assign(text);
  if (upper) {
    for (char& c : *out) c = LaterLower(c);
  }
  return true;
}

bool Record::HasFlag(std::string_view flag) const {
  return std::binary_search(flags_.begin(), flags_.end(), flag, std::less<>());
}

namespace {

// A class token into *out. One written exactly as listed (as every mapper
// writes it) is already in its normal form; any other is normalised and
// must then be listed.
template <int (*Index)(std::string_view)>
Status NormClass(std::string_view field, std::string_view value, std::string* out) {
  if (Index(value) >= 0) {
    out->assign(value);
    return {};
  }
  if (auto st = NormField(field, value, out); !st) return st;
  if (Index(*out) < 0) {
    return std::unexpected(
        WrapAs(Error(kErrInvalid), fmt::format("invalid AXR: unknown {} class: {}", field, textfmt::QuoteText(*out))));
  }
  return {};
}

}  // namespace

Result<Record> New(std::string_view capability, std::string_view sensitivity, std::string_view resource_root,
                   std::span<const std::string> shapes, std::string_view tool, std::span<const std::string> flags) {
  Record r;
  if (auto st = NormClass<CapabilityIndex>("capability", capability, &r.capability_); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = NormClass<SensitivityRank>("sensitivity", sensitivity, &r.sensitivity_); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = NormField("resource_root", resource_root, &r.resource_root_); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = NormSet("resource_shape", shapes, &r.shapes_); !st) return std::unexpected(st.error());
  if (auto st = NormField("tool", tool, &r.tool_); !st) return std::unexpected(st.error());
  if (auto st = NormSet("flag", flags, &r.flags_); !st) return std::unexpected(st.error());
  return r;
}

std::string Record::Serialize() const {
  std::string out;
  out.reserve(64);
  out += "axr1 cap=";
  out += capability_;
  out += " sens=";
  out += sensitivity_;
  out += " root=";
  out += resource_root_;
  for (const auto& s : shapes_) {
    out += " shape=";
    out += s;
  }
  out += " tool=";
  out += tool_;
  for (const auto& f : flags_) {
    out += " flag=";
    out += f;
  }
  return out;
}

std::string Record::RecordHash() const { return FNV1a64(Serialize()); }

std::string Record::EmbedText() const {
  auto join = [](const std::vector<std::string>& v, std::string_view none) {
    if (v.empty()) return std::string(none);
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) s += ' ';
      s += v[i];
    }
    return s;
  };
  return fmt::format("capability {}; sensitivity {}; resource {} {}; tool {}; flags {}", capability_, sensitivity_,
                     resource_root_, join(shapes_, "unspecified"), tool_, join(flags_, "none"));
}

std::uint64_t FNV1a64Value(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string FNV1a64(std::string_view bytes) { return fmt::format("{:016x}", FNV1a64Value(bytes)); }

}  // namespace tovra::axr
