// API keys and bearer-token authentication.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/auth/db.h"
#include "internal/auth/keys.h"
#include "internal/auth/conn.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::auth {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
  return out;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Fail(Error(buf));
  }
  return out;
}

// Whether an RFC 3339 text names a time strictly before (or after) now.
// nullopt when the text does not read as a time.
std::optional<int> CompareToNow(const std::string& text, std::chrono::system_clock::time_point now) {
  auto t = textfmt::ParseRFC3339Unix(text);
  if (!t) return std::nullopt;
  const auto since = now.time_since_epoch();
  const int64_t now_s = std::chrono::floor<std::chrono::seconds>(since).count();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() - now_s * 1000000000;
  if (t->seconds != now_s) return t->seconds < now_s ? -1 : 1;
  if (t->nanos != now_ns) return t->nanos < now_ns ? -1 : 1;
  return 0;
}

}  // namespace

std::string HashKey(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

Result<std::string> NewUUID() {
  auto b = RandomBytes(16);
  if (!b) return Fail(b.error());
  auto* p = reinterpret_cast<unsigned char*>(b->data());
  p[6] = static_cast<unsigned char>((p[6] & 0x0f) | 0x40);
  p[8] = static_cast<unsigned char>((p[8] & 0x3f) | 0x80);
  const std::string h = Hex(p, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<NewKey> MakeKey(std::string_view what) {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(Wrap(bytes.error(), fmt::format("read {} random bytes for {}", 32, what)));
  auto uuid = NewUUID();
  if (!uuid) return Fail(Wrap(uuid.error(), fmt::format("read {} random bytes for {}", 32, what)));
  NewKey k;
  k.key = std::string(kKeyPrefix) + Hex(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  k.id = std::string(kKeyPrefix) + uuid->substr(0, 16);
  k.hash = HashKey(k.key);
  return k;
}

Result<std::string> DB::GenerateApiKey(std::string_view label, std::string_view owner_id, std::string_view scopes) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  auto key = MakeKey("an api key");
  if (!key) return Fail(key.error());
  std::lock_guard lock((*conn)->mu);
  detail::Stmt st((*conn)->db,
                  "INSERT INTO api_keys (id, key_hash, owner_id, label, scopes, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  st.Bind(key->id).Bind(key->hash).Bind(owner_id).Bind(label).Bind(scopes).Bind(Now());
  if (auto r = st.Run(); !r) return Fail(Wrap(r.error(), "insert api key"));
  return key->key;
}

std::optional<AuthResult> DB::AuthenticateBearer(std::string_view token) {
  auto conn = Live();
  if (!conn) return std::nullopt;
  const auto now = clock_.Now().wall;
  std::lock_guard lock((*conn)->mu);
  {
    detail::Stmt st((*conn)->db, "SELECT subject_id, scopes, expires_at, revoked FROM sessions WHERE id = ?");
    st.Bind(token);
    auto row = st.Step();
    if (row && *row && st.Int(3) == 0) {
      auto cmp = CompareToNow(st.Text(2), now);
      if (cmp && *cmp > 0) {
        AuthResult r{"session", st.Text(0), st.Text(1), std::nullopt};
        detail::Stmt rl((*conn)->db, "SELECT rate_limit_rpm FROM api_keys WHERE id = ?");
        rl.Bind(r.subject_id);
        auto lr = rl.Step();
        if (!lr) {
          log::Warn("auth: reading rate_limit_rpm for {} failed: {} — this session is being served with NO per-key "
                    "rate limit",
                    r.subject_id, lr.error());
        } else if (*lr && !rl.IsNull(0)) {
          r.rate_limit_rpm = rl.Int(0);
        }
        return r;
      }
    }
  }
  detail::Stmt st((*conn)->db,
                  "SELECT id, scopes, expires_at, revoked, rate_limit_rpm FROM api_keys WHERE key_hash = ?");
  st.Bind(HashKey(token));
  auto row = st.Step();
  if (!row || !*row || st.Int(3) != 0) return std::nullopt;
  if (!st.IsNull(2)) {
    // An expiry that cannot be read is taken as passed: a key row whose
    // limit cannot be known must not stay valid for ever.
    auto cmp = CompareToNow(st.Text(2), now);
    if (!cmp || *cmp < 0) return std::nullopt;
  }
  AuthResult r{"api_key", st.Text(0), st.Text(1), std::nullopt};
  if (!st.IsNull(4)) r.rate_limit_rpm = st.Int(4);
  return r;
}

}  // namespace tovra::auth
