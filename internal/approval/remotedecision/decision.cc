#include "internal/approval/remotedecision/decision.h"

#include <array>

#include <fmt/format.h>

#include "internal/approval/labels.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/utf8.h"

namespace tovra::approval::remotedecision {
namespace {

constexpr std::array<std::string_view, 14> kDecisionKeys = {
    "v", "org_id", "workload_id", "run_id", "request_id", "hold_id", "challenge", "binding_digest", "pack_hash",
    "verdict", "approver", "guidance", "expires_at", "sig",
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(textfmt::DecodeRune(s).size);
    ++n;
  }
  return n;
}

}  // namespace

void AppendFrame(std::string& out, std::string_view bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(bytes);
}

std::string TaggedFrames(std::string_view tag,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out(tag);
  out.push_back('\0');
  for (const auto& [k, v] : fields) {
    AppendFrame(out, k);
    AppendFrame(out, v);
  }
  return out;
}

std::string SigningBytes(const Decision& d) {
  return TaggedFrames(kRemoteDecisionTag, {{"approver", d.approver},
                                           {"binding_digest", d.binding_digest},
                                           {"challenge", d.challenge},
                                           {"expires_at", d.expires_at},
                                           {"guidance", d.guidance},
                                           {"hold_id", d.hold_id},
                                           {"org_id", d.org_id},
                                           {"pack_hash", d.pack_hash},
                                           {"request_id", d.request_id},
                                           {"run_id", d.run_id},
                                           {"v", std::to_string(d.v)},
                                           {"verdict", d.verdict},
                                           {"workload_id", d.workload_id}});
}

Result<Decision> DecodeDecision(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxDecisionBytes) return Fail(Malformed(fmt::format("{} bytes", raw.size())));
  if (!textfmt::ValidUTF8(raw)) return Fail(Malformed("not valid UTF-8"));
  auto members = WalkFlatObject(raw, kDecisionKeys);
  if (!members) return Fail(Malformed(members.error().Text()));
  if (auto st = RequireKnown(*members, kDecisionKeys); !st) return Fail(Malformed(st.error().Text()));
  Decision d;
  for (const FlatMember& m : *members) {
    if (m.key == "v") {
      auto v = IntField(m, "Decision", "integer");
      if (!v) return Fail(Malformed(v.error().Text()));
      d.v = *v;
      continue;
    }
    auto s = StringField(m, "Decision");
    if (!s) return Fail(Malformed(s.error().Text()));
    std::string* dst = m.key == "org_id"           ? &d.org_id
                       : m.key == "workload_id"    ? &d.workload_id
                       : m.key == "run_id"         ? &d.run_id
                       : m.key == "request_id"     ? &d.request_id
                       : m.key == "hold_id"        ? &d.hold_id
                       : m.key == "challenge"      ? &d.challenge
                       : m.key == "binding_digest" ? &d.binding_digest
                       : m.key == "pack_hash"      ? &d.pack_hash
                       : m.key == "verdict"        ? &d.verdict
                       : m.key == "approver"       ? &d.approver
                       : m.key == "guidance"       ? &d.guidance
                       : m.key == "expires_at"     ? &d.expires_at
                                                   : &d.sig;
    *dst = std::move(*s);
  }
  if (d.v != 1) return Fail(Malformed(fmt::format("v={}", d.v)));
  if (d.verdict != "allow" && d.verdict != "deny") {
    return Fail(Malformed(fmt::format("verdict={}", textfmt::QuoteText(d.verdict))));
  }
  if (d.verdict == "allow" && d.approver.empty()) return Fail(Malformed("allow without an approver"));
  if (const size_t n = RuneCount(d.guidance); n > 500) return Fail(Malformed(fmt::format("guidance is {} runes", n)));
  return d;
}

Result<Routing> PeekRouting(std::string_view raw) {
  auto d = DecodeDecision(raw);
  if (!d) return Fail(d.error());
  return Routing{d->hold_id, d->request_id, d->verdict};
}

Result<Verdict> Verifier::Verify(std::string_view raw, std::chrono::system_clock::time_point now, const Binding& b) {
  auto d = DecodeDecision(raw);
  if (!d) return Fail(d.error());
  std::optional<std::string> key;
  if (key_) key = key_();
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return Fail(Error(kErrNoKey));
  auto sig = crypto::Base64Decode(d->sig);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize || d->sig.find_first_of("\r\n") != std::string::npos ||
      !crypto::Ed25519Verify(*key, SigningBytes(*d), *sig)) {
    return Fail(Error(kErrSignature));
  }
  const std::string challenge_b64 = crypto::Base64Encode(b.challenge);
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> checks[] = {
      {"org_id", {d->org_id, b.org_id}},
      {"workload_id", {d->workload_id, b.workload_id}},
      {"run_id", {d->run_id, b.run_id}},
      {"request_id", {d->request_id, b.request_id}},
      {"hold_id", {d->hold_id, b.hold_id}},
      {"binding_digest", {d->binding_digest, b.digest}},
      {"pack_hash", {d->pack_hash, b.pack_hash}},
      {"expires_at", {d->expires_at, b.expires_at}},
      {"challenge", {d->challenge, b.challenge.empty() ? std::string_view() : std::string_view(challenge_b64)}},
  };
  for (const auto& [name, pair] : checks) {
    if (pair.second.empty() || !ConstantTimeEqual(pair.first, pair.second)) {
      return Fail(WrapAs(Error(kErrBinding), fmt::format("{}: {}", kErrBinding.text, name)));
    }
  }
  auto exp = textfmt::ParseRFC3339(d->expires_at);
  if (!exp || textfmt::FormatRFC3339Fixed(*exp, 9) != d->expires_at) {
    return Fail(Malformed(fmt::format("expires_at {} is not in the daemon layout", textfmt::QuoteText(d->expires_at))));
  }
  if (!(now < *exp)) return Fail(Error(kErrExpired));
  {
    std::lock_guard lock(mu_);
    std::erase_if(used_, [now](const auto& e) { return !(e.second > now); });
    if (used_.contains(d->hold_id)) return Fail(Error(kErrReplay));
    if (used_.size() >= max_) {
      return Fail(WrapAs(Error(kErrReplay),
                         fmt::format("{}: replay set full ({} live holds)", kErrReplay.text, used_.size())));
    }
    used_.emplace(d->hold_id, *exp);
  }
  return Verdict{d->verdict, d->approver, d->guidance, *sig};
}

}  // namespace tovra::approval::remotedecision
