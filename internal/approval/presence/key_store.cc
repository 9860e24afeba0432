#include "internal/approval/presence/key_store.h"

#include <fmt/format.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/approval/presence/verify.h"
#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::approval::presence {
namespace {

Error StoreError(std::string_view prefix, const Error& cause) { return Wrap(cause, prefix); }

}  // namespace

std::string PinnedKey::Fingerprint() const {
  return crypto::SHA256Hex(pub);
}

Result<std::string> MarshalKeyStore(const std::map<std::string, PinnedKey>& keys) {
  json::WriterOptions opts;
  opts.indented = true;
  opts.indent = "  ";
  json::Writer w(opts);
  w.BeginObject();
  w.IntField("version", 1);
  w.Key("keys");
  w.BeginObject();
  for (const auto& [user, k] : keys) {
    w.Key(user);
    w.BeginObject();
    w.StringField("alg", k.alg);
    w.StringField("public", crypto::Base64Encode(k.pub));
    w.BoolField("attested", k.attested);
    w.StringField("enrolled_at", textfmt::FormatRFC3339Nano(k.enrolled_at));
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(Wrap(text.error(), "presence: marshal key store"));
  return text;
}

Result<std::unique_ptr<KeyStore>> KeyStore::Open(std::string path, KeyStoreOptions opts) {
  std::unique_ptr<KeyStore> ks(new KeyStore(path, std::move(opts)));
  auto bytes = safeopen::ReadFileNoFollow(path, kKeyStoreCap);
  if (!bytes) {
    if (IsNotExist(bytes.error())) return ks;
    return Fail(StoreError("presence: read key store", bytes.error()));
  }
  auto doc = json::Parse(*bytes);
  if (!doc) return Fail(StoreError("presence: parse key store", doc.error()));
  const json::Value root = doc->Root();
  if (!root.IsObject()) {
    return Fail(Errorf("presence: parse key store: json: cannot decode {} into a value of type key store",
                       json::KindName(root.kind())));
  }
  int64_t version = 0;
  if (auto v = root.Find("version"); v && !v->IsNull()) {
    auto n = v->Int64();
    if (!n) return Fail(StoreError("presence: parse key store", n.error()));
    version = *n;
  }
  if (version != 1) return Fail(Errorf("presence: key store version {}, want {}", version, 1));
  if (auto keys = root.Find("keys"); keys && !keys->IsNull()) {
    if (!keys->IsObject()) return Fail(Error("presence: parse key store: keys is not an object"));
    for (const json::Member& m : keys->Members()) {
      PinnedKey k;
      const json::Value v = m.value;
      if (!v.IsObject()) return Fail(Errorf("presence: parse key store: key of {} is not an object", textfmt::QuoteText(m.key)));
      if (auto a = v.Find("alg"); a && a->IsString()) k.alg = std::string(a->String());
      if (auto p = v.Find("public"); p && p->IsString()) {
        auto raw = crypto::Base64Decode(p->String());
        if (!raw) return Fail(StoreError("presence: parse key store", raw.error()));
        k.pub = *raw;
      }
      if (auto a = v.Find("attested"); a) k.attested = a->Bool();
      if (auto t = v.Find("enrolled_at"); t && t->IsString()) {
        auto tp = textfmt::ParseRFC3339(t->String());
        if (!tp) return Fail(StoreError("presence: parse key store", tp.error()));
        k.enrolled_at = *tp;
      }
      if (auto st = ValidateKey(k.alg, k.pub); !st) {
        return Fail(WrapAs(st.error(), fmt::format("presence: pinned key for {} is unusable: {}",
                                                   textfmt::QuoteText(m.key), st.error().Text())));
      }
      ks->keys_.insert_or_assign(std::string(m.key), std::move(k));
    }
  }
  return ks;
}

std::chrono::system_clock::time_point KeyStore::Now() const {
  return (opts_.clock != nullptr ? *opts_.clock : clock::System()).Now().wall;
}

void KeyStore::Emit(const KeyEvent& e) const {
  if (opts_.on_event) opts_.on_event(e);
}

std::optional<PinnedKey> KeyStore::Get(std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(std::string(user));
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

Status KeyStore::SaveLocked(const std::map<std::string, PinnedKey>& keys) const {
  auto bytes = MarshalKeyStore(keys);
  if (!bytes) return Fail(bytes.error());
  if (auto st = safewrite::WriteFileAtomicSync(path_, *bytes, 0600); !st) {
    return Fail(Wrap(st.error(), "presence: save key store"));
  }
  return {};
}

Status KeyStore::Enroll(std::string_view user, std::string_view alg, std::string_view pub, bool attested) {
  if (user.empty()) return Fail(Error("presence: empty console user"));
  if (auto st = ValidateKey(alg, pub); !st) return st;
  if (opts_.require_attested && !attested) {
    return Fail(Error("presence: this store requires an attested (or UAC-elevated) enrollment"));
  }
  KeyEvent ev;
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(std::string(user)); it != keys_.end()) {
      if (it->second.alg == alg && it->second.pub == pub) return {};
      return Fail(Error("presence: a different key is already pinned for this user; reset it first"));
    }
    PinnedKey k{std::string(alg), std::string(pub), attested, Now()};
    auto next = keys_;
    next.emplace(std::string(user), k);
    if (auto st = SaveLocked(next); !st) return st;
    keys_ = std::move(next);
    ev = KeyEvent{"APPROVAL_KEY_ENROLLED", std::string(user), k.alg, attested, k.Fingerprint(), k.enrolled_at};
  }
  Emit(ev);
  return {};
}

Result<bool> KeyStore::Reset(std::string_view user) {
  KeyEvent ev{"APPROVAL_KEY_RESET", std::string(user), "", false, "", {}};
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(std::string(user)); it != keys_.end()) {
      auto next = keys_;
      next.erase(std::string(user));
      if (auto st = SaveLocked(next); !st) return Fail(st.error());
      ev.alg = it->second.alg;
      ev.attested = it->second.attested;
      ev.fingerprint = it->second.Fingerprint();
      keys_ = std::move(next);
      removed = true;
    }
  }
  ev.at = Now();
  Emit(ev);
  return removed;
}

Result<std::string> KeyStore::VerifyAllow(std::string_view user, std::string_view request_id,
                                          std::string_view challenge, std::chrono::system_clock::time_point expires,
                                          std::chrono::system_clock::time_point now, const Proof& proof) const {
  if (challenge.size() != 32) return Fail(Error("presence: challenge must be 32 bytes"));
  if (!(now < expires)) return Fail(Error("presence: challenge expired"));
  auto key = Get(user);
  if (!key) return Fail(Error("presence: no key pinned for this console user"));
  if (proof.alg != key->alg) return Fail(Error("presence: proof algorithm differs from the pinned key"));
  if (auto st = Verify(key->alg, key->pub, proof.sig, Message(request_id, challenge)); !st) return Fail(st.error());
  return std::string(MethodFor(key->alg));
}

}  // namespace tovra::approval::presence
