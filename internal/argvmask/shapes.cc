#include "internal/argvmask/shapes.h"

#include <algorithm>
#include <array>
#include <vector>

#include <re2/re2.h>

#include "internal/argvmask/markers.h"
#include "internal/textfmt/ascii.h"

namespace tovra::argvmask {
namespace {

constexpr std::string_view kOpenRun = "'\"({[`";
constexpr std::string_view kCloseRun = "'\";),}]`";

constexpr std::array<std::string_view, 6> kAuthSchemes = {
    "basic", "token", "bearer", "digest", "negotiate", "aws4-hmac-sha256"};

constexpr std::array<std::string_view, 14> kSensitiveHeaders = {
    "authorization", "proxy-authorization", "cookie",          "set-cookie",
    "x-api-key",     "api-key",             "apikey",          "x-auth-token",
    "x-access-token", "private-token",      "x-goog-api-key",  "x-amz-security-token",
    "x-vault-token", "x-csrf-token"};

constexpr std::array<std::string_view, 24> kSensitiveNames = {
    "PGPASSWORD",  "MYSQL_PWD",      "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
    "GITHUB_TOKEN", "GH_TOKEN",      "NPM_TOKEN",             "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY", "VAULT_TOKEN", "DOCKER_PASSWORD",    "HF_TOKEN",
    "SLACK_TOKEN", "STRIPE_KEY",     "DATABASE_URL",          "REDIS_URL",
    "SENTRY_DSN",  "PASSWORD",       "TOKEN",                 "SECRET",
    "APIKEY",      "API_KEY",        "PASSWD",                "PASSPHRASE"};

constexpr std::array<std::string_view, 17> kSensitiveSuffixes = {
    "_PASSWORD", "_PASSWD",     "_PASS",         "_PWD",          "_TOKEN",      "_SECRET",
    "_API_KEY",  "_APIKEY",     "_SECRET_KEY",   "_ACCESS_KEY",   "_PRIVATE_KEY", "_CREDENTIALS",
    "_CREDENTIAL", "_AUTH",     "_DSN",          "_PASSPHRASE",   "_SECRET_ACCESS_KEY"};

constexpr std::array<std::string_view, 18> kQueryCredKeys = {
    "key",       "sig",          "auth",          "code",          "token",
    "apikey",    "passwd",       "secret",        "api_key",       "id_token",
    "password",  "signature",    "access_token",  "client_secret", "private_token",
    "refresh_token", "x-amz-signature", "x-amz-security-token"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// In, ignoring ASCII case, without a lower-cased copy (the tables are lower
// case).
template <std::size_t N>
bool InFold(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view t : table)
    if (t.size() == s.size() && textfmt::EqualFoldASCII(t, s)) return true;
  return false;
}

// Whether the upper-case form of s ends with the upper-case suffix.
bool EndsWithUpper(std::string_view s, std::string_view upper_suffix) {
  return s.size() >= upper_suffix.size() && textfmt::EqualFoldASCII(s.substr(s.size() - upper_suffix.size()), upper_suffix);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const RE2& ColonKV() {
  // Built on first use; RE2 is safe to share once constructed.
  static const RE2 re(R"re(^("?)([A-Za-z_][A-Za-z0-9_-]*)("?)\s*:\s*("?)(.+?)("?)$)re");
  return re;
}

std::string_view TrimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

QuoteSplit SplitQuotes(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size() && kOpenRun.find(s[a]) != std::string_view::npos) ++a;
  std::size_t b = s.size();
  while (b > a && kCloseRun.find(s[b - 1]) != std::string_view::npos) --b;
  return {s.substr(0, a), s.substr(a, b - a), s.substr(b)};
}

bool IsUnicodeSpace(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x80) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t BlankToSpace(char32_t c) { return IsUnicodeSpace(c) ? U' ' : c; }

char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b < 0x80) return b;
  int n = 0;
  char32_t c = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 1;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3;
    c = b & 0x07;
  } else {
    return 0xFFFD0000u | b;  // not a lead byte: never a space
  }
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return 0xFFFD0000u | b;
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD0000u | b;
    c = (c << 6) | (cb & 0x3F);
  }
  *len = n + 1;
  return c;
}

std::size_t SpaceLenAt(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  char32_t c = DecodeAt(s, i, &n);
  return IsUnicodeSpace(c) ? n : 0;
}

std::string Lower(std::string_view s) { return textfmt::LowerASCII(s); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string NormFlag(std::string_view s) {
  while (!s.empty() && (s.front() == '-' || s.front() == '/')) s.remove_prefix(1);
  std::string out = Lower(s);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

bool IsWinSwitch(std::string_view s) {
  if (s.size() <= 2 || s[0] != '/') return false;
  std::size_t a = s.find_first_of(":=");
  if (a == std::string_view::npos || a <= 1) return false;
  std::string_view name = s.substr(1, a - 1);
  return name.find_first_of("/\\") == std::string_view::npos;
}

bool IsEnvName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAsciiLetter(c) || c == '_') continue;
    if (IsDigit(c) && i > 0) continue;
    return false;
  }
  return true;
}

bool IsShellName(std::string_view s) { return IsEnvName(s); }

std::string ProgName(std::string_view word) {
  std::string w(word);
  if (w.starts_with("${")) {
    std::string inner = w.substr(2);
    if (!inner.empty() && inner.back() == '}') inner.pop_back();
    std::size_t n = inner.find_first_of(":-=+");
    if (n != std::string::npos && n > 0 && IsShellName(std::string_view(inner).substr(0, n))) {
      std::string_view rest = std::string_view(inner).substr(n);
      while (!rest.empty() && std::string_view(":-=+").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
      w = std::string(rest);
    }
  }
  std::size_t slash = w.find_last_of("/\\");
  if (slash != std::string::npos) w = w.substr(slash + 1);
  constexpr std::string_view kTrim = ";&|()<>{}!`'\"$\\";
  std::string_view t = TrimSet(w, kTrim);
  std::size_t e = t.find('=');
  if (e != std::string_view::npos && e > 0 && IsShellName(t.substr(0, e))) t = TrimSet(t.substr(e + 1), kTrim);
  std::string out = Lower(t);
  if (out.size() > 3 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

bool IsSensitiveKey(std::string_view name) {
  if (InFold(kSensitiveNames, name)) return true;
  for (std::string_view suf : kSensitiveSuffixes)
    if (EndsWithUpper(name, suf)) return true;
  return false;
}

bool IsAuthScheme(std::string_view lower_word) { return In(kAuthSchemes, lower_word); }
bool IsSensitiveHeader(std::string_view lower_name) { return In(kSensitiveHeaders, lower_name); }

long HeaderAt(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != ':' && s[i] != '=') continue;
    std::string_view key = s.substr(0, i);
    while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
    std::size_t cut = key.find_last_of("={([,'\":");
    if (cut != std::string_view::npos) key = key.substr(cut + 1);
    if (InFold(kSensitiveHeaders, key)) return static_cast<long>(i);
    if (key.starts_with("-H") && InFold(kSensitiveHeaders, key.substr(2))) return static_cast<long>(i);
  }
  return -1;
}

long UserPassColon(std::string_view s) {
  std::size_t k = s.find(':');
  if (k == std::string_view::npos || k + 1 == s.size()) return -1;
  std::size_t t = s.find(kTokPrefix);
  if (t != std::string_view::npos && t < k) return -1;
  return static_cast<long>(k);
}

std::pair<std::string, bool> MaskUserPass(std::string_view s) {
  long k = UserPassColon(s);
  if (k < 0 || IsTok(s.substr(k + 1))) return {std::string(s), false};
  std::string out(s.substr(0, k + 1));
  out += Tok("userpass");
  return {out, true};
}

std::string CamelToSnake(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && s[i] >= 'A' && s[i] <= 'Z' && s[i - 1] >= 'a' && s[i - 1] <= 'z') out.push_back('_');
    out.push_back(s[i]);
  }
  return out;
}

long PrefixedKVAt(std::string_view s) {
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '=') continue;
    std::string_view key = s.substr(0, i);
    std::size_t cut = key.find_last_of("=,{([;'\"&");
    if (cut != std::string_view::npos) key = key.substr(cut + 1);
    if (key.starts_with("-") && !key.starts_with("--") && key.size() > 2 && (key[1] == 'D' || key[1] == 'P'))
      key = key.substr(2);
    while (!key.empty() && key.front() == '-') key.remove_prefix(1);
    std::size_t dot = key.find_last_of('.');
    if (dot != std::string_view::npos) key = key.substr(dot + 1);
    std::string k = CamelToSnake(key);
    std::replace(k.begin(), k.end(), '-', '_');
    if (IsEnvName(k) && IsSensitiveKey(k)) return static_cast<long>(i);
  }
  return -1;
}

std::pair<std::string, bool> MaskKVColon(std::string_view s) {
  if (s.find("://") != std::string_view::npos) return {std::string(s), false};
  // Every form it masks holds a colon; most words hold none.
  if (s.find(':') == std::string_view::npos) return {std::string(s), false};
  if (s.find(',') != std::string_view::npos) {
    std::string out;
    bool any = false;
    std::size_t from = 0;
    while (true) {
      std::size_t c = s.find(',', from);
      std::string_view piece = s.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from);
      auto [m, ok] = MaskKVColon(piece);
      out += m;
      any = any || ok;
      if (c == std::string_view::npos) break;
      out.push_back(',');
      from = c + 1;
    }
    return {any ? out : std::string(s), any};
  }
  QuoteSplit q = SplitQuotes(s);
  std::string oq, key, cq, vo, val, vc;
  re2::StringPiece core(q.core.data(), q.core.size());
  if (!RE2::FullMatch(core, ColonKV(), &oq, &key, &cq, &vo, &val, &vc)) return {std::string(s), false};
  std::string k = key;
  std::replace(k.begin(), k.end(), '-', '_');
  if (!IsSensitiveKey(k) || val.empty() || IsTok(val)) return {std::string(s), false};
  std::string out(q.open);
  out += oq + key + cq + ":" + vo + Tok("kv") + vc;
  out.append(q.close);
  return {out, true};
}

long ColonOutsideTok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = TokEndAt(s, i);
    if (e != std::string_view::npos) {
      i = e;
      continue;
    }
    if (s[i] == ':') return static_cast<long>(i);
    ++i;
  }
  return -1;
}

bool IsQueryCredKey(std::string_view key) {
  if (In(kQueryCredKeys, Lower(key))) return true;
  std::string k(key);
  std::replace(k.begin(), k.end(), '-', '_');
  return IsSensitiveKey(k);
}

std::pair<std::string, int> MaskURLs(std::string_view s) {
  std::string out;
  int count = 0;
  std::size_t pos = 0;
  constexpr auto npos = std::string_view::npos;
  while (pos <= s.size()) {
    std::size_t a = s.find("://", pos);
    std::size_t q = s.find_first_of("?#", pos);
    if (a == npos && q == npos) {
      out.append(s.substr(pos));
      break;
    }
    if (a != npos && (q == npos || a < q)) {
      std::size_t as = a + 3;
      std::size_t ae = as;
      while (ae < s.size()) {
        std::size_t te = TokEndAt(s, ae);
        if (te != npos) {
          ae = te;
          continue;
        }
        char c = s[ae];
        if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>')
          break;
        if (s.compare(ae, 3, "://") == 0) break;
        ++ae;
      }
      std::string_view auth = s.substr(as, ae - as);
      std::size_t j = auth.rfind('@');
      std::string ui;
      bool replaced = false;
      if (j != npos && j > 0) {
        std::string_view info = auth.substr(0, j);
        long d = ColonOutsideTok(info);
        if (d < 0) {
          if (info.size() > 15) {
            ui = Tok("userinfo");
            replaced = true;
          }
        } else if (static_cast<std::size_t>(d) + 1 < info.size() && !IsTok(info.substr(d + 1))) {
          ui = std::string(info.substr(0, d + 1)) + Tok("userinfo");
          replaced = true;
        }
      }
      if (replaced) {
        out.append(s.substr(pos, as - pos));
        out += ui;
        out.append(auth.substr(j));
        ++count;
      } else {
        out.append(s.substr(pos, ae - pos));
      }
      pos = ae;
      continue;
    }
    out.append(s.substr(pos, q + 1 - pos));
    std::size_t ps = q + 1;
    std::size_t pe = s.find_first_of("#\"'` \t\n\r", ps);
    if (pe == npos) pe = s.size();
    std::string_view params = s.substr(ps, pe - ps);
    std::string joined;
    std::size_t from = 0;
    while (true) {
      std::size_t amp = params.find('&', from);
      std::string_view piece = params.substr(from, amp == npos ? npos : amp - from);
      std::size_t eq = piece.find('=');
      std::string p(piece);
      if (eq != npos) {
        std::string_view key = piece.substr(0, eq);
        std::string_view val = piece.substr(eq + 1);
        if (!val.empty() && !IsTok(val) && IsQueryCredKey(key)) {
          p = std::string(key) + "=" + Tok("query");
          ++count;
        } else if (val.find("://") != npos) {
          auto [m, c] = MaskURLs(val);
          if (c > 0) {
            p = std::string(key) + "=" + m;
            count += c;
          }
        }
      }
      joined += p;
      if (amp == npos) break;
      joined.push_back('&');
      from = amp + 1;
    }
    out += joined;
    pos = pe;
    if (pe >= s.size()) break;
  }
  if (count == 0) return {std::string(s), 0};
  return {out, count};
}

std::vector<std::string_view> ShapeNames() {
  std::vector<std::string_view> out;
  for (auto t : kSensitiveNames) out.push_back(t);
  for (auto t : kSensitiveSuffixes) out.push_back(t);
  for (auto t : kSensitiveHeaders) out.push_back(t);
  for (auto t : kQueryCredKeys) out.push_back(t);
  for (auto t : kAuthSchemes) out.push_back(t);
  return out;
}

}  // namespace tovra::argvmask
