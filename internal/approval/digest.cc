#include "internal/approval/digest.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/approval/errors.h"
#include "internal/approval/labels.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/random.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::approval {
namespace {

constexpr std::string_view kTagCmd = "cmd";
constexpr std::string_view kTagFile = "file";
constexpr std::string_view kTagRaw = "raw";

struct FileTool {
  std::string_view tool;
  std::string_view key;
};
constexpr FileTool kFileTools[] = {
    {"Read", "file_path"}, {"Write", "file_path"},        {"Edit", "file_path"},
    {"MultiEdit", "file_path"}, {"NotebookEdit", "notebook_path"},
};

// The command text of a Bash input, as a record decoder with the one field
// "command" would read it; nullopt when the input does not decode or has none.
std::optional<std::string> BashCommand(std::string_view input) {
  auto doc = json::Parse(input);
  if (!doc) return std::nullopt;
  const json::Value root = doc->Root();
  if (root.IsNull()) return std::nullopt;
  if (!root.IsObject()) return std::nullopt;
  // Every matching member overwrites the field in turn; a mismatched type
  // anywhere fails the decode.
  std::optional<std::string> cmd;
  for (const json::Member& m : root.Members()) {
    if (!textfmt::EqualFold(m.key, "command")) continue;
    if (m.value.IsNull()) continue;
    if (!m.value.IsString()) return std::nullopt;
    cmd = std::string(m.value.String());
  }
  return cmd;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::Write(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
std::string Sha256::Sum() {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

void WriteLP(Sha256& h, std::string_view bytes) {
  unsigned char len[8];
  uint64_t n = bytes.size();
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  h.Write(std::string_view(reinterpret_cast<const char*>(len), 8));
  h.Write(bytes);
}

std::optional<std::string_view> FileToolKey(std::string_view tool) {
  for (const FileTool& f : kFileTools) {
    if (f.tool == tool) return f.key;
  }
  return std::nullopt;
}

std::optional<FileAction> CanonicalFileAction(std::string_view tool_input, std::string_view key,
                                              std::string_view cwd) {
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  std::map<std::string, json::Value> members;  // a repeated key keeps its last value
  for (const json::Member& m : doc->Root().Members()) members.insert_or_assign(std::string(m.key), m.value);
  auto it = members.find(std::string(key));
  if (it == members.end()) return std::nullopt;
  if (!it->second.IsString() && !it->second.IsNull()) return std::nullopt;
  std::string path(it->second.String());
  if (path.empty()) return std::nullopt;
  // This build's platform rules: absolute means a leading slash.
  if (!paths::IsAbs(path) && !cwd.empty()) path = paths::Join({cwd, path});
  path = paths::Clean(path);
  Sha256 rest;
  for (const auto& [k, v] : members) {  // std::map orders keys by their bytes
    if (k == key) continue;
    WriteLP(rest, k);
    auto compact = json::Compact(v.Raw());
    WriteLP(rest, compact ? std::string_view(*compact) : v.Raw());
  }
  return FileAction{std::move(path), rest.Sum()};
}

std::string CanonicalAction(std::string_view tool, std::string_view tool_input, std::string_view cwd) {
  Sha256 h;
  if (tool == "Bash") {
    if (auto cmd = BashCommand(tool_input)) {
      WriteLP(h, kTagCmd);
      WriteLP(h, *cmd);
      return h.Sum();
    }
  } else if (auto key = FileToolKey(tool)) {
    if (auto fa = CanonicalFileAction(tool_input, *key, cwd)) {
      WriteLP(h, kTagFile);
      WriteLP(h, fa->path);
      WriteLP(h, fa->rest);
      return h.Sum();
    }
  }
  WriteLP(h, kTagRaw);
  WriteLP(h, tool_input);
  return h.Sum();
}

std::string HashRequest(std::string_view label, const std::optional<std::string>& nonce, const DigestInput& in) {
  Sha256 h;
  WriteLP(h, label);
  WriteLP(h, in.machine);
  WriteLP(h, in.console_user);
  WriteLP(h, in.session);
  WriteLP(h, in.harness);
  WriteLP(h, in.tool);
  WriteLP(h, CanonicalAction(in.tool, in.tool_input, in.cwd));
  WriteLP(h, in.cwd);
  WriteLP(h, in.rule_id);
  WriteLP(h, in.policy_hash);
  if (nonce) WriteLP(h, *nonce);
  return crypto::HexEncode(h.Sum());
}

std::string GrantKey(const DigestInput& in) { return HashRequest(kGrantLabel, std::nullopt, in); }
std::string RequestDigest(const DigestInput& in, std::string_view nonce) {
  return HashRequest(kDigestLabel, std::string(nonce), in);
}

std::string Challenge(std::string_view digest, std::string_view nonce, std::string_view expiry) {
  Sha256 h;
  WriteLP(h, kChallengeLabel);
  WriteLP(h, digest);
  WriteLP(h, nonce);
  WriteLP(h, expiry);
  return h.Sum();
}

namespace {
Result<std::string> Random16(const RandomSource& random) {
  Result<std::string> b = random ? random(16) : [] () -> Result<std::string> {
    auto s = crypto::RandomBytes(16);
    if (!s) return Fail(s.error());
    return std::string(s->view());
  }();
  if (!b) return Fail(WithDetail(kErrRandomFailed, b.error().Text()));
  if (b->size() != 16) return Fail(Error(kErrRandomFailed));
  return b;
}
}  // namespace

Result<std::string> NewHoldID(const RandomSource& random) {
  auto b = Random16(random);
  if (!b) return b;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : *b) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buf << (5 - bits)) & 31]);
  return out;
}

Result<std::string> NewNonce(const RandomSource& random) {
  auto b = Random16(random);
  if (!b) return b;
  return crypto::HexEncode(*b);
}

Result<std::string> NewUUID(const RandomSource& random) {
  auto b = Random16(random);
  if (!b) return b;
  std::string u = *b;
  u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
  const std::string hex = crypto::HexEncode(u);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string FormatTime(std::chrono::system_clock::time_point t) { return textfmt::FormatRFC3339Fixed(t, 9); }

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  if (text.size() != 30 || text[19] != '.' || text[29] != 'Z') return std::nullopt;
  auto t = textfmt::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string SanitizeGuidance(std::string_view text) {
  std::string out;
  size_t written = 0;
  bool last_space = false;
  while (!text.empty() && written < 500) {
    const textfmt::DecodedRune d = textfmt::DecodeRune(text);
    text.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (textfmt::IsSpaceGo(r) || r == 0x2028 || r == 0x2029) {
      if (written > 0 && !last_space) {
        out.push_back(' ');
        ++written;
        last_space = true;
      }
      continue;
    }
    if (r <= 0x1F || r == 0x7F || (r >= 0x80 && r <= 0x9F)) continue;
    if (IsBidiControl(r)) continue;
    textfmt::AppendUTF8(out, r);
    ++written;
    last_space = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tovra::approval
