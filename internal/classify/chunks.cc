#include "internal/classify/chunks.h"

#include <array>
#include <cstring>

#include "internal/textfmt/ascii.h"

namespace tovra::classify {

namespace {

// Base64, base64url, dotted token forms and JSON-escaped slashes.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("+/=_-.\\")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr std::array<bool, 256> kHeaderBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t[' '] = t['_'] = t['-'] = true;
  return t;
}();

constexpr std::size_t kKeyLookBack = 4'096;
constexpr std::size_t kFooterReach = 65'536;
constexpr std::size_t kHeaderReach = 100;

bool IsToken(std::string_view text, std::size_t k) { return kTokenBytes[static_cast<unsigned char>(text[k])]; }

bool EscapeLetter(char c) { return c == 'n' || c == 'r' || c == 't'; }

// A backslash followed by n, r or t.
bool EscapeStart(std::string_view text, std::size_t k) {
  return text[k] == '\\' && k + 1 < text.size() && EscapeLetter(text[k + 1]);
}

bool EscapedSpaceByte(std::string_view text, std::size_t k) {
  if (EscapeStart(text, k)) return true;
  return EscapeLetter(text[k]) && k > 0 && text[k - 1] == '\\';
}

bool FoldAt(std::string_view text, std::size_t at, std::string_view word) {
  return at + word.size() <= text.size() && textfmt::EqualFoldASCII(text.substr(at, word.size()), word);
}

// Position of the next "-----" in [from, limit), or npos.
std::size_t FindDashes(std::string_view text, std::size_t from, std::size_t limit) {
  if (limit > text.size()) limit = text.size();
  if (from >= limit || limit - from < 5) return std::string_view::npos;
  std::size_t q = text.substr(0, limit).find("-----", from);
  return q;
}

}  // namespace

bool TokenByteAt(std::string_view text, std::size_t k) { return IsToken(text, k) && !EscapedSpaceByte(text, k); }

std::size_t TokenRunEnd(std::string_view text, std::size_t p) {
  if (p == 0 || p >= text.size()) return p;
  if (!TokenByteAt(text, p - 1) || !TokenByteAt(text, p)) return p;
  std::size_t i = p;
  while (i > 0 && p - i <= kTokenRunCap && TokenByteAt(text, i - 1)) --i;
  std::size_t j = p + 1;
  while (j < text.size() && j - i <= kTokenRunCap && IsToken(text, j) && !EscapeStart(text, j)) ++j;
  return j - i <= kTokenRunCap ? j : p;
}

std::size_t RunesPast(std::string_view text, std::size_t pos, std::size_t n) {
  while (n > 0 && pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    bool ok = pos + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[pos + k]) & 0xC0) == 0x80;
    pos += ok ? len : 1;
    --n;
  }
  return pos;
}

long PrivateKeyHeaderEnd(std::string_view text, std::size_t p) {
  std::size_t scan_end = std::min(text.size(), p + kHeaderReach + 11);
  bool any_p = false;
  for (std::size_t k = p; k < scan_end && !any_p; ++k) any_p = text[k] == 'p' || text[k] == 'P';
  if (!any_p) return -1;
  long found = -1;
  for (std::size_t i = p; i <= p + kHeaderReach && i < text.size(); ++i) {
    char c = text[i];
    if ((c == 'p' || c == 'P') && FoldAt(text, i, "private key")) {
      if (FoldAt(text, i + 11, " block") && text.substr(i + 17).starts_with("-----")) {
        found = static_cast<long>(i + 22);
      } else if (text.substr(i + 11).starts_with("-----")) {
        found = static_cast<long>(i + 16);
      }
    }
    if (!kHeaderBytes[static_cast<unsigned char>(c)]) break;
  }
  return found;
}

long PrivateKeyFooterEnd(std::string_view text, std::size_t from, std::size_t limit) {
  if (limit > text.size()) limit = text.size();
  std::size_t pos = from;
  while (pos < limit) {
    std::size_t q = FindDashes(text, pos, limit);
    if (q == std::string_view::npos) return -1;
    if (q >= from + 3 && FoldAt(text, q - 3, "key")) return static_cast<long>(q + 5);
    if (q >= from + 9 && FoldAt(text, q - 9, "key block")) return static_cast<long>(q + 5);
    while (q < limit && text[q] == '-') ++q;
    pos = q;
  }
  return -1;
}

std::size_t PrivateKeyEnd(std::string_view text, std::size_t start, std::size_t end) {
  if (end < kKeyLookBack) return end;
  const std::size_t limit = end - kKeyLookBack;
  long header = -1;
  std::size_t a = start;
  while (a < limit) {
    // Five dashes wholly before end - 4092; the run is followed up to
    // end - 4091, so its last five dashes begin at limit at the latest.
    std::size_t d = FindDashes(text, a, end - (kKeyLookBack - 4));
    if (d == std::string_view::npos) break;
    std::size_t i = d;
    const std::size_t dash_cap = end - (kKeyLookBack - 5);
    while (i < dash_cap && i < text.size() && text[i] == '-') ++i;
    a = i;
    if (i - 5 >= limit) continue;
    if (FoldAt(text, i, "begin")) {
      long h = PrivateKeyHeaderEnd(text, i + 5);
      if (h >= 0) header = h;
    }
  }
  if (header < 0) return end;
  std::size_t from = RunesPast(text, static_cast<std::size_t>(header), 64);
  long f = PrivateKeyFooterEnd(text, from, std::min(text.size(), end + kFooterReach));
  if (f < 0) return end;
  return std::max(static_cast<std::size_t>(f), end);
}

std::size_t SecretChunkEnd(std::string_view text, std::size_t start, std::size_t nominal_end) {
  if (nominal_end >= text.size()) return nominal_end;
  return std::max(TokenRunEnd(text, nominal_end), PrivateKeyEnd(text, start, nominal_end));
}

}  // namespace tovra::classify
