#include "internal/approval/remotedecision/command.h"

#include <array>

#include <fmt/format.h>

#include "internal/approval/labels.h"
#include "internal/approval/remotedecision/decision.h"
#include "internal/crypto/canonical_sign.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::approval::remotedecision {
namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 9> kEnvelopeKeys = {
    "v", "type", "command_id", "payload_sha256", "org_id", "machine_id", "seq", "nonce", "expires_at",
};

Result<system_clock::time_point> ParseCommandExpiry(std::string_view s) {
  // RFC 3339 in UTC to the second with a literal Z; a fraction is tolerated.
  if (s.size() < 20 || s.back() != 'Z') return Fail(Error("bad layout"));
  auto t = textfmt::ParseRFC3339(s);
  if (!t) return Fail(t.error());
  return *t;
}

bool Absent(std::string_view envelope) {
  const std::string_view t = textfmt::TrimSpace(envelope);
  return t.empty() || t == "null";
}

std::string PayloadDigestFor(const CommandBinding& b) {
  if (b.type == "terminate_session") return TerminateSessionPayloadSHA256(b.target_session_id);
  return "";
}

bool Eq(std::string_view got, std::string_view want) { return !want.empty() && ConstantTimeEqual(got, want); }

}  // namespace

std::string CommandResult::String() const {
  std::string s = field.empty() ? outcome : fmt::format("{} ({})", outcome, field);
  if (!state_error.empty()) s += fmt::format(" [not runnable: {}]", state_error);
  return s;
}

std::string CommandPayloadBytes(std::string_view type, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out(kCommandPayloadTag);
  out.push_back('\0');
  AppendFrame(out, type);
  for (const auto& [k, v] : kv) {
    AppendFrame(out, k);
    AppendFrame(out, v);
  }
  return out;
}

std::string TerminateSessionPayloadSHA256(std::string_view target_session_id) {
  return crypto::SHA256Hex(CommandPayloadBytes("terminate_session", {{"target_session_id", std::string(target_session_id)}}));
}

std::string CommandSigningBytes(const CommandEnvelope& e) {
  return TaggedFrames(kCommandTag, {{"command_id", e.command_id},
                                    {"expires_at", e.expires_at},
                                    {"machine_id", e.machine_id},
                                    {"nonce", e.nonce},
                                    {"org_id", e.org_id},
                                    {"payload_sha256", e.payload_sha256},
                                    {"seq", std::to_string(e.seq)},
                                    {"type", e.type},
                                    {"v", std::to_string(e.v)}});
}

Result<CommandEnvelope> DecodeEnvelope(std::string_view raw) {
  if (raw.size() > kMaxDecisionBytes || !textfmt::ValidUTF8(raw)) return Fail(Malformed("envelope size/encoding"));
  auto members = WalkFlatObject(raw, kEnvelopeKeys);
  if (!members) return Fail(Malformed(members.error().Text()));
  if (auto st = RequireKnown(*members, kEnvelopeKeys); !st) return Fail(Malformed(st.error().Text()));
  CommandEnvelope e;
  for (const FlatMember& m : *members) {
    if (m.key == "v" || m.key == "seq") {
      auto v = IntField(m, "CommandEnvelope", "integer");
      if (!v) return Fail(Malformed(v.error().Text()));
      (m.key == "v" ? e.v : e.seq) = *v;
      continue;
    }
    auto s = StringField(m, "CommandEnvelope");
    if (!s) return Fail(Malformed(s.error().Text()));
    std::string* dst = m.key == "type"             ? &e.type
                       : m.key == "command_id"     ? &e.command_id
                       : m.key == "payload_sha256" ? &e.payload_sha256
                       : m.key == "org_id"         ? &e.org_id
                       : m.key == "machine_id"     ? &e.machine_id
                       : m.key == "nonce"          ? &e.nonce
                                                   : &e.expires_at;
    *dst = std::move(*s);
  }
  if (e.v != 1) return Fail(Malformed(fmt::format("v={}", e.v)));
  if (e.type.empty() || e.command_id.empty() || e.payload_sha256.empty() || e.org_id.empty() ||
      e.machine_id.empty() || e.nonce.empty()) {
    return Fail(Malformed("empty envelope field"));
  }
  if (!ParseCommandExpiry(e.expires_at)) return Fail(Malformed(fmt::format("expires_at \"{}\"", e.expires_at)));
  return e;
}

CommandVerifier::CommandVerifier(const std::vector<std::string>& keys, std::string state_path,
                                 system_clock::time_point now)
    : state_path_(std::move(state_path)) {
  for (const std::string& k : keys) {
    if (k.size() == crypto::kEd25519PublicKeySize) keys_.push_back(k);
  }
  if (state_path_.empty()) return;
  auto bytes = safeopen::ReadFileNoFollow(state_path_, kCommandStateCap);
  if (!bytes) {
    if (!IsNotExist(bytes.error())) state_error_ = Wrap(bytes.error(), "command replay state: read");
    return;
  }
  auto fail = [this](std::string why) {
    state_error_ = Errorf("command replay state: {} is corrupt ({}); repair or remove it", state_path_, why);
    seen_.clear();
    hwm_.clear();
    batch_max_.clear();
  };
  auto doc = json::Parse(*bytes);
  if (!doc) {
    fail(doc.error().Text());
    return;
  }
  const json::Value root = doc->Root();
  auto version = root.FindExact("version");
  if (!root.IsObject() || !version || version->NumberText() != "1") {
    fail("not a version 1 state document");
    return;
  }
  auto read_map = [&](std::string_view name, auto&& put) -> bool {
    auto m = root.FindExact(name);
    if (!m) return true;
    if (!m->IsObject()) return false;
    for (const json::Member& e : m->Members()) {
      if (!put(std::string(e.key), e.value)) return false;
    }
    return true;
  };
  const bool ok =
      read_map("seen",
               [&](std::string k, const json::Value& v) {
                 auto t = v.IsString() ? textfmt::ParseRFC3339(v.String())
                                       : Result<system_clock::time_point>(Fail(Error("not a time")));
                 if (!t) return false;
                 if (*t > now) seen_.emplace(std::move(k), *t);  // stale entries drop here
                 return true;
               }) &&
      read_map("hwm",
               [&](std::string k, const json::Value& v) {
                 auto n = v.Int64();
                 if (!n) return false;
                 hwm_.emplace(std::move(k), *n);
                 return true;
               }) &&
      read_map("batch", [&](std::string k, const json::Value& v) {
        auto n = v.Int64();
        if (!n) return false;
        batch_max_.emplace(std::move(k), *n);
        return true;
      });
  if (!ok) fail("a member does not read");
}

Status CommandVerifier::SaveLocked() {
  if (state_path_.empty()) return {};
  json::Writer w;
  w.BeginObject();
  w.IntField("version", 1);
  auto put_map = [&w](std::string_view name, const auto& m, auto&& val) {
    w.Key(name);
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      val(v);
    }
    w.EndObject();
  };
  put_map("seen", seen_, [&w](system_clock::time_point t) { w.String(textfmt::FormatRFC3339Nano(t)); });
  put_map("hwm", hwm_, [&w](int64_t n) { w.Int(n); });
  put_map("batch", batch_max_, [&w](int64_t n) { w.Int(n); });
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  if (auto st = safewrite::WriteFileAtomicSync(state_path_, *text, 0600); !st) {
    return Fail(Wrap(st.error(), "command replay state: save"));
  }
  return {};
}

void CommandVerifier::BeginClaim() {
  std::lock_guard lock(mu_);
  if (state_error_) return;
  for (const auto& [org, mx] : batch_max_) {
    int64_t& h = hwm_[org];
    if (mx > h) h = mx;
  }
  batch_max_.clear();
  (void)SaveLocked();
}

CommandResult CommandVerifier::Verify(std::string_view envelope, std::string_view sig_text,
                                      system_clock::time_point now, const CommandBinding& b) {
  CommandResult r;
  if (Absent(envelope) || sig_text.empty()) return CommandResult{"unsigned"};
  if (keys_.empty()) return CommandResult{"no_key"};
  auto e = DecodeEnvelope(envelope);
  if (!e) return CommandResult{"bad_signature"};
  auto sig = crypto::Base64Decode(sig_text);
  bool verified = false;
  if (sig && sig->size() == crypto::kEd25519SignatureSize && sig_text.find_first_of("\r\n") == std::string::npos) {
    const std::string msg = CommandSigningBytes(*e);
    for (const std::string& k : keys_) {
      if (crypto::Ed25519Verify(k, msg, *sig)) {
        verified = true;
        break;
      }
    }
  }
  if (!verified) return CommandResult{"bad_signature"};
  if (!Eq(e->command_id, b.command_id)) return CommandResult{"binding_mismatch", "command_id"};
  if (!Eq(e->type, b.type)) return CommandResult{"binding_mismatch", "type"};
  if (!Eq(e->payload_sha256, PayloadDigestFor(b))) return CommandResult{"binding_mismatch", "payload_sha256"};
  if (!Eq(e->machine_id, b.machine_id)) return CommandResult{"machine_mismatch", "machine_id"};
  bool any_org = false;
  for (const std::string& o : b.orgs) {
    if (o.empty()) continue;
    any_org = true;
    if (!ConstantTimeEqual(e->org_id, o)) return CommandResult{"org_mismatch", "org_id"};
  }
  const system_clock::time_point expires = *ParseCommandExpiry(e->expires_at);
  r.outcome = "verified";
  r.expired = !(now < expires);
  r.org_unchecked = !any_org;

  std::lock_guard lock(mu_);
  if (state_error_) {
    r.state_error = state_error_->Text();
    return r;
  }
  std::erase_if(seen_, [now](const auto& s) { return !(s.second > now); });
  if (seen_.contains(e->command_id) || seen_.size() >= max_) return CommandResult{"replay", "command_id"};
  seen_.emplace(e->command_id, std::max(now, expires) + std::chrono::hours(24));
  if (auto it = hwm_.find(e->org_id); it != hwm_.end() && e->seq < it->second) r.seq_regressed = true;
  int64_t& bm = batch_max_[e->org_id];
  if (e->seq > bm) bm = e->seq;
  if (auto st = SaveLocked(); !st) {
    r.state_error = st.error().Text();
  } else {
    r.saved = true;
  }
  return r;
}

CommandResult VerifyCommand(CommandVerifier* v, std::string_view envelope, std::string_view sig_text,
                            system_clock::time_point now, const CommandBinding& b) {
  if (Absent(envelope) || sig_text.empty()) return CommandResult{"unsigned"};
  if (v == nullptr) return CommandResult{"no_key"};
  return v->Verify(envelope, sig_text, now, b);
}

}  // namespace tovra::approval::remotedecision
