#include "internal/approval/digest.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

#include "internal/approval/errors.h"
#include "internal/approval/labels.h"
#include "internal/crypto/hex.h"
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

namespace {
// Fetched once: the implicit fetch behind EVP_sha256() takes a lock per use.
const EVP_MD* Sha256MD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}
}  // namespace

namespace {
// Contexts kept per thread for reuse: a request computes several hashes.
struct CtxPool {
  std::vector<EVP_MD_CTX*> free;
  ~CtxPool() {
    for (EVP_MD_CTX* c : free) EVP_MD_CTX_free(c);
  }
};
thread_local CtxPool ctx_pool;
}  // namespace

Sha256::Sha256() {
  if (!ctx_pool.free.empty()) {
    ctx_ = ctx_pool.free.back();
    ctx_pool.free.pop_back();
  } else {
    ctx_ = EVP_MD_CTX_new();
  }
  EVP_DigestInit_ex(ctx_, Sha256MD(), nullptr);
}
Sha256::~Sha256() {
  if (ctx_pool.free.size() < 8) {
    ctx_pool.free.push_back(ctx_);
  } else {
    EVP_MD_CTX_free(ctx_);
  }
}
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

namespace {
std::string HashWithAction(std::string_view label, const std::optional<std::string_view>& nonce,
                           const DigestInput& in, std::string_view action) {
  Sha256 h;
  WriteLP(h, label);
  WriteLP(h, in.machine);
  WriteLP(h, in.console_user);
  WriteLP(h, in.session);
  WriteLP(h, in.harness);
  WriteLP(h, in.tool);
  WriteLP(h, action);
  WriteLP(h, in.cwd);
  WriteLP(h, in.rule_id);
  WriteLP(h, in.policy_hash);
  if (nonce) WriteLP(h, *nonce);
  return crypto::HexEncode(h.Sum());
}
}  // namespace

std::string HashRequest(std::string_view label, const std::optional<std::string>& nonce, const DigestInput& in) {
  const std::string action = CanonicalAction(in.tool, in.tool_input, in.cwd);
  return HashWithAction(label, nonce ? std::optional<std::string_view>(*nonce) : std::nullopt, in, action);
}

std::string GrantKey(const DigestInput& in) { return HashRequest(kGrantLabel, std::nullopt, in); }
std::string RequestDigest(const DigestInput& in, std::string_view nonce) {
  return HashRequest(kDigestLabel, std::string(nonce), in);
}

RequestHashes HashRequestBoth(const DigestInput& in, std::string_view nonce) {
  const std::string action = CanonicalAction(in.tool, in.tool_input, in.cwd);
  return RequestHashes{HashWithAction(kGrantLabel, std::nullopt, in, action),
                       HashWithAction(kDigestLabel, nonce, in, action)};
}

std::string Challenge(std::string_view digest, std::string_view nonce, std::string_view expiry) {
  Sha256 h;
  WriteLP(h, kChallengeLabel);
  WriteLP(h, digest);
  WriteLP(h, nonce);
  WriteLP(h, expiry);
  return h.Sum();
}

Result<std::string> RandomBytes(const RandomSource& random, std::size_t n) {
  Result<std::string> b;
  if (random) {
    b = random(n);
  } else {
    // The kernel's source directly: one call, no user-space generator state.
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        b = Fail(Error::FromErrno(errno, "getrandom"));
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    if (got == n) b = std::move(out);
  }
  if (!b) return Fail(WithDetail(kErrRandomFailed, b.error().Text()));
  if (b->size() != n) return Fail(Error(kErrRandomFailed));
  return b;
}

std::string FormatHoldID(std::string_view b16) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve(26);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : b16) {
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

std::string FormatNonce(std::string_view b16) { return crypto::HexEncode(b16); }

std::string FormatUUID(std::string_view b16) {
  std::string u(b16);
  u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
  const std::string hex = crypto::HexEncode(u);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

Result<std::string> NewHoldID(const RandomSource& random) {
  auto b = RandomBytes(random, 16);
  if (!b) return b;
  return FormatHoldID(*b);
}

Result<std::string> NewNonce(const RandomSource& random) {
  auto b = RandomBytes(random, 16);
  if (!b) return b;
  return FormatNonce(*b);
}

Result<std::string> NewUUID(const RandomSource& random) {
  auto b = RandomBytes(random, 16);
  if (!b) return b;
  return FormatUUID(*b);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return textfmt::FormatRFC3339Fixed(t, 9);
  char buf[31];
  auto put = [&buf](int at, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  buf[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  put(11, rem / 3600, 2);
  buf[13] = ':';
  put(14, rem / 60 % 60, 2);
  buf[16] = ':';
  put(17, rem % 60, 2);
  buf[19] = '.';
  put(20, frac, 9);
  buf[29] = 'Z';
  return std::string(buf, 30);
}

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
    if (textfmt::IsSpaceRune(r) || r == 0x2028 || r == 0x2029) {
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
