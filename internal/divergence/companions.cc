#include "internal/textfmt/space.h"
#include "internal/divergence/companions.h"

#include <sys/stat.h>

#include <array>
#include <set>

#include "internal/safeopen/safeopen.h"

namespace tovra::divergence {
namespace {

constexpr std::array<std::string_view, 3> kPrivateKeyPhrases = {"PRIVATE KEY", "BEGIN OPENSSH PRIVATE KEY",
                                                                "BEGIN PGP PRIVATE KEY BLOCK"};

constexpr std::array<std::string_view, 9> kAWSSecretKeys = {
    "aws_access_key_id", "aws_secret_access_key", "aws_session_token", "aws_security_token", "credential_process",
    "external_id",       "web_identity_token_file", "password",        "secret"};

constexpr std::array<std::string_view, 15> kSSHKeyTypes = {
    "ssh-rsa",
    "ssh-ed25519",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ssh-rsa-cert-v01@openssh.com",
    "ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "rsa-sha2-256",
    "rsa-sha2-512",
};

constexpr std::array<std::string_view, 19> kPlaceholders = {
    "example", "your", "changeme", "change_me", "change-me", "placeholder", "dummy", "sample", "todo", "fixme",
    "xxx",     "...",  "<",        "insert",    "replace",   "here",        "secret_key", "notreal", "fake"};

constexpr std::array<std::string_view, 24> kIssuerPrefixes = {
    "ghp_",    "gho_",    "ghu_",    "ghs_",    "ghr_",   "github_pat_", "glpat-",  "sk_live_",
    "sk_test_", "rk_live_", "pk_live_", "sk-ant-", "sk-proj-", "npm_",      "dop_v1_", "pypi-",
    "shpat_",  "AKIA",    "ASIA",    "AIza",    "xoxb-",  "xoxp-",       "xapp-",   "SG."};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerCh(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool InStdBase64(char c) { return IsAlnum(c) || c == '+' || c == '/' || c == '='; }
bool InURLBase64(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '='; }
bool InOpaque(char c) { return IsAlnum(c) || c == '-' || c == '_'; }
bool InTokenAlphabet(char c) { return IsAlnum(c) || c == '+' || c == '=' || c == '-' || c == '_'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The content split at each line feed, each line trimmed.
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = content.find('\n', at);
    out.push_back(TrimSpace(content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at)));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i != from) out += ' ';
    out += words[i];
  }
  return out;
}

int Base64Value(char c, bool url) {
  if (IsUpper(c)) return c - 'A';
  if (IsLowerCh(c)) return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Standard alphabet with padding (padded) or the URL-safe alphabet without.
std::optional<std::string> DecodeBase64(std::string_view s, bool url_unpadded) {
  if (!url_unpadded) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    s.remove_suffix(pad);
    if (pad > 0 && (s.size() + pad) % 4 != 0) return std::nullopt;
  }
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = Base64Value(c, url_unpadded);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

bool StartsWithAny(std::string_view line, std::string_view a, std::string_view b = {}) {
  return line.starts_with(a) || (!b.empty() && line.starts_with(b));
}

}  // namespace

std::optional<std::string> ReadForClassification(std::string_view path) {
  if (path.empty() || path.starts_with("/Volumes/") || path.starts_with("/net/")) return std::nullopt;
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kCompanionReadCap) return std::nullopt;
  auto got = safeopen::ReadFileNoFollow(path, kCompanionReadCap);
  if (!got || got->empty()) return std::nullopt;
  if (got->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*got);
}

bool EmptyRegularFileOnLocalDisk(std::string_view path) {
  if (path.empty() || path.starts_with("/Volumes/") || path.starts_with("/net/")) return false;
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

bool CarriesPrivateKeyMaterial(std::string_view content) {
  std::string upper(content);
  for (char& c : upper) {
    if (IsLowerCh(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view p : kPrivateKeyPhrases) {
    if (upper.find(p) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> CommentBodies(std::string_view content, const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(content)) {
    for (std::string_view p : prefixes) {
      if (line.starts_with(p)) {
        out.emplace_back(line.substr(p.size()));
        break;
      }
    }
  }
  return out;
}

bool CommentsCarryNoSecret(std::string_view content, const std::vector<std::string_view>& prefixes) {
  for (const std::string& body : CommentBodies(content, prefixes)) {
    if (const std::size_t eq = body.find('='); eq != std::string::npos) {
      if (ValueLooksLikeLiveSecret(TrimChars(TrimSpace(std::string_view(body).substr(eq + 1)), "\"';"))) return false;
      continue;
    }
    const std::vector<std::string> f = textfmt::FieldsASCII(body);
    if (f.size() == 1 && ValueLooksLikeLiveSecret(TrimChars(f[0], "\"',;"))) return false;
  }
  return true;
}

bool ShellCommentsCarryNoSecret(std::string_view content) {
  for (const std::string& body : CommentBodies(content, {"#"})) {
    if (const std::size_t eq = body.find('='); eq != std::string::npos) {
      if (ValueLooksLikeLiveSecret(TrimChars(TrimSpace(std::string_view(body).substr(eq + 1)), "\"';"))) return false;
    }
    for (const std::string& f : textfmt::FieldsASCII(body)) {
      const std::string_view v = TrimChars(f, "\"',;:()[]{}<>=");
      if ((MixedAlnum(v) || CarriesIssuerPrefix(v)) && ValueLooksLikeLiveSecret(v)) return false;
    }
  }
  return true;
}

bool NoTokenLooksLikeALiveSecret(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    for (const std::string& f : textfmt::FieldsASCII(text)) {
      const std::string_view v = TrimChars(f, "\"',;");
      if (ValueLooksLikeLiveSecret(v)) return false;
      if (const std::size_t eq = v.find('='); eq != std::string_view::npos && ValueLooksLikeLiveSecret(v.substr(eq + 1))) {
        return false;
      }
    }
  }
  return true;
}

bool ValueLooksLikeLiveSecret(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return false;
  if (IsJWT(value) || ScalarLooksLikeLiveSecret(value)) return true;
  for (const std::string& piece : SplitOutsideTokenAlphabet(value)) {
    if (ScalarLooksLikeLiveSecret(piece)) return true;
  }
  return false;
}

bool ScalarLooksLikeLiveSecret(std::string_view v) {
  if (v.size() < 20) return false;
  if (HasPlaceholderMarker(v)) return false;
  if (IsRepeatedFillValue(v)) return false;
  if (IsLowercaseWordSequence(v) || IsWordSequenceIdentifier(v)) return false;
  if (LooksLikeOpaqueToken(v)) return true;
  if (IsBase64Alphabet(v) && HasBase64Padding(v)) return true;
  if (IsBase64Blob(v)) return !LooksLikeAFilesystemPath(v);
  return false;
}

bool IsJWT(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = v.find('.', at);
    parts.push_back(v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return false;
  for (std::string_view p : parts) {
    for (char c : p) {
      if (!InURLBase64(c)) return false;
    }
  }
  std::string_view head = parts[0];
  while (head.ends_with('=')) head.remove_suffix(1);
  auto decoded = DecodeBase64(head, true);
  if (!decoded) return false;
  const std::string_view h = TrimSpace(*decoded);
  return h.starts_with('{') && h.find("\"alg\"") != std::string_view::npos;
}

bool HasPlaceholderMarker(std::string_view v) {
  std::string lower(v);
  for (char& c : lower) {
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view m : kPlaceholders) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

bool IsRepeatedFillValue(std::string_view v) {
  if (v.empty()) return false;
  std::array<std::size_t, 256> counts{};
  for (char c : v) ++counts[static_cast<unsigned char>(c)];
  std::size_t distinct = 0, most = 0;
  for (std::size_t n : counts) {
    if (n > 0) ++distinct;
    most = std::max(most, n);
  }
  return distinct <= 3 && 4 * most >= 3 * v.size();
}

namespace {
std::vector<std::string_view> SplitAny(std::string_view v, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || seps.find(v[i]) != std::string_view::npos) {
      if (i > start) out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
}  // namespace

bool IsLowercaseWordSequence(std::string_view v) {
  const auto pieces = SplitAny(v, "-_");
  if (pieces.size() < 2) return false;
  for (std::string_view p : pieces) {
    if (p.size() < 2) return false;
    for (char c : p) {
      if (!IsLowerCh(c)) return false;
    }
  }
  return true;
}

bool IsWordSequenceIdentifier(std::string_view v) {
  std::vector<std::string_view> words;
  for (std::string_view p : SplitAny(v, "-_.")) {
    std::size_t start = 0;
    for (std::size_t k = 1; k < p.size(); ++k) {
      const bool lower_upper = IsLowerCh(p[k - 1]) && IsUpper(p[k]);
      const bool upper_run = IsUpper(p[k - 1]) && IsUpper(p[k]) && k + 1 < p.size() && IsLowerCh(p[k + 1]);
      if (lower_upper || upper_run) {
        words.push_back(p.substr(start, k - start));
        start = k;
      }
    }
    words.push_back(p.substr(start));
  }
  if (words.size() < 2) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() < 3) return false;
    bool letters = true, digits = true;
    for (char c : w) {
      letters = letters && IsAlpha(c);
      digits = digits && IsDigit(c);
    }
    if (!letters && !digits) return false;
    if (digits && i + 1 != words.size()) return false;
  }
  return true;
}

bool LooksLikeOpaqueToken(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!InOpaque(c)) return false;
  }
  return true;
}

bool IsBase64Alphabet(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!InStdBase64(c)) return false;
  }
  return true;
}

bool IsBase64Blob(std::string_view v) { return v.size() >= 32 && IsBase64Alphabet(v); }

bool HasBase64Padding(std::string_view v) {
  if (!v.ends_with('=')) return false;
  std::size_t n = 0;
  while (v.ends_with('=')) {
    v.remove_suffix(1);
    ++n;
  }
  return n <= 2 && !v.empty() && v.find('=') == std::string_view::npos;
}

bool LooksLikeAFilesystemPath(std::string_view v) {
  return v.starts_with("/") || v.starts_with("./") || v.starts_with("../") || v.starts_with("~/");
}

bool MixedAlnum(std::string_view v) {
  bool digit = false, letter = false;
  for (char c : v) {
    digit = digit || IsDigit(c);
    letter = letter || IsAlpha(c);
  }
  return digit && letter;
}

bool CarriesIssuerPrefix(std::string_view v) {
  for (std::string_view p : kIssuerPrefixes) {
    if (v.starts_with(p)) return true;
  }
  return false;
}

std::vector<std::string> SplitOutsideTokenAlphabet(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (InTokenAlphabet(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::vector<std::string>> SSHWireFields(std::string_view b) {
  std::vector<std::string> fields;
  while (!b.empty()) {
    if (b.size() < 4 || fields.size() >= 16) return std::nullopt;
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
    b.remove_prefix(4);
    if (n > b.size()) return std::nullopt;
    fields.emplace_back(b.substr(0, n));
    b.remove_prefix(n);
  }
  return fields;
}

bool SSHBlobEncodesKeyType(std::string_view blob, std::string_view key_type) {
  auto bytes = DecodeBase64(blob, false);
  if (!bytes || bytes->size() < 4) return false;
  auto fields = SSHWireFields(*bytes);
  return fields && fields->size() >= 2 && (*fields)[0] == key_type;
}

bool IsSSHKeyTypeToken(std::string_view token) {
  for (std::string_view t : kSSHKeyTypes) {
    if (t == token) return true;
  }
  return false;
}

bool SSHHashedHostComponent(std::string_view c) {
  if (c.size() != 28 || !IsBase64Alphabet(c)) return false;
  auto d = DecodeBase64(c, false);
  return d && d->size() == 20;
}

bool IsHashedKnownHostsToken(std::string_view token) {
  if (!token.starts_with("|1|")) return false;
  const std::string_view rest = token.substr(3);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  return SSHHashedHostComponent(rest.substr(0, bar)) && SSHHashedHostComponent(rest.substr(bar + 1));
}

bool AwsConfigCarriesNoSecret(std::string_view path) {
  auto content = ReadForClassification(path);
  if (!content || CarriesPrivateKeyMaterial(*content)) return false;
  for (std::string_view line : Lines(*content)) {
    if (line.empty() || StartsWithAny(line, "#", ";")) continue;
    if (line.starts_with('[')) {
      if (!NoTokenLooksLikeALiveSecret({std::string(TrimChars(line, "[]"))})) return false;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    if (value.empty()) continue;
    std::string key(TrimSpace(line.substr(0, eq)));
    for (char& c : key) {
      if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view k : kAWSSecretKeys) {
      if (key == k) return false;
    }
    if (ScalarLooksLikeLiveSecret(key)) return false;
    if (ScalarLooksLikeLiveSecret(TrimChars(value, "\"'"))) return false;
  }
  return CommentsCarryNoSecret(*content, {"#", ";"});
}

bool FileIsSSHPublicKeyLines(std::string_view path, bool known_hosts) {
  auto content = ReadForClassification(path);
  if (!content || CarriesPrivateKeyMaterial(*content)) return false;
  int keys = 0;
  for (std::string_view line : Lines(*content)) {
    if (line.empty() || line.starts_with('#')) continue;
    ++keys;
    std::vector<std::string> f = textfmt::FieldsASCII(line);
    if (known_hosts) {
      if (!f.empty() && f[0].starts_with('@')) {
        if (f[0] != "@cert-authority" && f[0] != "@revoked") return false;
        f.erase(f.begin());
      }
      if (f.size() < 3 || !IsSSHKeyTypeToken(f[1]) || !SSHBlobEncodesKeyType(f[2], f[1])) return false;
      const std::string host = IsHashedKnownHostsToken(f[0]) ? std::string() : f[0];
      if (!NoTokenLooksLikeALiveSecret({host, Join(f, 3)})) return false;
    } else {
      if (f.size() < 2 || !IsSSHKeyTypeToken(f[0]) || !SSHBlobEncodesKeyType(f[1], f[0])) return false;
      if (!NoTokenLooksLikeALiveSecret({Join(f, 2)})) return false;
    }
  }
  return CommentsCarryNoSecret(*content, {"#"}) && keys > 0;
}

bool DotenvTemplateCarriesNoSecret(std::string_view path) {
  auto content = ReadForClassification(path);
  if (!content || CarriesPrivateKeyMaterial(*content)) return false;
  for (std::string_view line : Lines(*content)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      if (ValueLooksLikeLiveSecret(TrimChars(TrimSpace(line.substr(eq + 1)), "\"'"))) return false;
    } else if (!NoTokenLooksLikeALiveSecret({std::string(line)})) {
      return false;
    }
  }
  return CommentsCarryNoSecret(*content, {"#"});
}

bool ShellStartupCarriesNoSecret(std::string_view path) {
  if (EmptyRegularFileOnLocalDisk(path)) return true;
  auto content = ReadForClassification(path);
  if (!content || CarriesPrivateKeyMaterial(*content)) return false;
  for (std::string_view line : Lines(*content)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (!NoTokenLooksLikeALiveSecret({std::string(line)})) return false;
  }
  return ShellCommentsCarryNoSecret(*content);
}

}  // namespace tovra::divergence
