#include "internal/crypto/grant.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/crypto/build_keys.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/name_constraints.h"
#include "internal/crypto/verify_key.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::crypto {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kHeader = "tovra-name-constraint-grant/1";
constexpr std::string_view kTimeForm = "2006-01-02T15:04:05Z (UTC, whole seconds)";
constexpr std::string_view kGrantKeyName = "keys/grant_verify.pub.pem";

std::mutex& KeyMu() {
  static std::mutex mu;
  return mu;
}
std::string& KeySetting() {
  static std::string pem;
  return pem;
}

std::string Q(std::string_view s) { return textfmt::QuoteText(s); }

Error Canon(std::string detail) { return WrapAs(Error(kErrGrantNotCanonical), fmt::format("{}: {}", kErrGrantNotCanonical.text, detail)); }
Error Ceiling(std::string detail) { return WrapAs(Error(kErrGrantCeiling), fmt::format("{}: {}", kErrGrantCeiling.text, detail)); }

bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsGrantDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<Clock::time_point> ParseCanonicalGrantTime(std::string_view text) {
  auto t = textfmt::ParseRFC3339(text);
  if (!t) return Fail(WrapAs(t.error(), fmt::format("is not {}: {}", kTimeForm, t.error())));
  std::string back = textfmt::FormatRFC3339(*t);
  if (back != text) return Fail(Errorf("is not canonical {} (re-renders as {})", kTimeForm, Q(back)));
  return *t;
}

Status CheckGrantDNSValue(std::string_view v) {
  for (char c : v) {
    if (c >= 'A' && c <= 'Z') return Fail(Errorf("{} is not lowercase", Q(v)));
  }
  if (!v.empty() && v.back() == '.') return Fail(Errorf("{} has a trailing dot", Q(v)));
  if (v.size() > 253) return Fail(Errorf("{} is {} bytes, maximum 253", Q(v), v.size()));
  std::string_view rest = v;
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '.') return Fail(Errorf("{} is empty or has more than one leading dot", Q(v)));
  std::size_t start = 0;
  while (true) {
    std::size_t dot = rest.find('.', start);
    std::string_view label = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsGrantDNSLabel(label)) return Fail(Errorf("{} has invalid label {}", Q(v), Q(label)));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find('\n', start);
    lines.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return lines;
    start = at + 1;
  }
}

// An unverified grant: every field but kms_key_id.
Result<Grant> ParseGrantBody(std::string_view body) {
  if (body.size() > kGrantMaxBodyBytes) {
    return Fail(Canon(fmt::format("signed body is {} bytes, maximum {}", body.size(), kGrantMaxBodyBytes)));
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c != '\n' && (c < 0x20 || c > 0x7e)) {
      return Fail(Canon(fmt::format("byte {} is 0x{:02x}; only LF and 0x20-0x7e are allowed", i, c)));
    }
  }
  if (body.empty() || body.back() != '\n') return Fail(Canon("body does not end with a newline"));
  std::vector<std::string_view> lines = SplitLines(body.substr(0, body.size() - 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) return Fail(Canon(fmt::format("line {} is blank", i + 1)));
    if (lines[i].back() == ' ') return Fail(Canon(fmt::format("line {} has a trailing space", i + 1)));
  }
  if (lines.size() < 7) return Fail(Canon(fmt::format("{} lines; a grant has at least 7", lines.size())));
  if (lines[0] != kHeader) return Fail(Canon(fmt::format("line 1 is {}, want {}", Q(lines[0]), Q(kHeader))));

  auto field = [&](std::size_t index, std::string_view key) -> Result<std::string_view> {
    std::string_view line = lines[index];
    std::string prefix = std::string(key) + " ";
    if (!line.starts_with(prefix)) {
      return Fail(Canon(fmt::format("line {} is {}, want a {} field", index + 1, Q(line), Q(key))));
    }
    std::string_view value = line.substr(prefix.size());
    if (value.empty() || value.front() == ' ') {
      return Fail(Canon(fmt::format("line {} has padding or an empty value after {}", index + 1, Q(key))));
    }
    return value;
  };

  Grant g;
  auto org = field(1, "org");
  if (!org) return Fail(org.error());
  if (!IsLowerUUID(*org)) return Fail(Canon(fmt::format("org {} is not a lowercase hyphenated 36-char UUID", Q(*org))));
  auto slug = field(2, "slug");
  if (!slug) return Fail(slug.error());
  if (!IsGrantDNSLabel(*slug)) return Fail(Canon(fmt::format("slug {} is not a DNS label", Q(*slug))));
  auto nb_text = field(3, "not_before");
  if (!nb_text) return Fail(nb_text.error());
  auto na_text = field(4, "not_after");
  if (!na_text) return Fail(na_text.error());
  auto nb = ParseCanonicalGrantTime(*nb_text);
  if (!nb) return Fail(Canon(fmt::format("not_before {}: {}", Q(*nb_text), nb.error())));
  auto na = ParseCanonicalGrantTime(*na_text);
  if (!na) return Fail(Canon(fmt::format("not_after {}: {}", Q(*na_text), na.error())));
  if (!(*na > *nb)) return Fail(Canon("not_after is not strictly after not_before"));
  g.org = std::string(*org);
  g.slug = std::string(*slug);
  g.not_before = *nb;
  g.not_after = *na;

  for (std::size_t i = 5; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("dns ")) {
      std::string_view value = line.substr(4);
      if (!value.empty() && value.front() == ' ') return Fail(Canon(fmt::format("line {} has padding after dns", i + 1)));
      if (auto s = CheckGrantDNSValue(value); !s) return Fail(Canon(fmt::format("line {}: {}", i + 1, s.error())));
      if (!g.dns_subtrees.empty() && !(value > std::string_view(g.dns_subtrees.back()))) {
        return Fail(Canon(fmt::format("line {} dns {} does not strictly follow {}; entries must be sorted and unique",
                                      i + 1, Q(value), Q(g.dns_subtrees.back()))));
      }
      g.dns_subtrees.emplace_back(value);
      continue;
    }
    if (g.dns_subtrees.empty()) return Fail(Canon("no dns line"));
    if (i == lines.size() - 1 && line == "end") return g;
    return Fail(Canon(fmt::format("line {} is {}, want the end line and nothing after it", i + 1, Q(line))));
  }
  return Fail(Canon("no end line"));
}

struct SignatureBlock {
  std::string signature;
  std::string kms_key_id;
};

Result<SignatureBlock> ParseSignatureBlock(std::string_view block) {
  if (block.empty() || block.back() != '\n') return Fail(Canon("signature block does not end with a newline"));
  std::vector<std::string_view> lines = SplitLines(block.substr(0, block.size() - 1));
  if (lines.size() != 2) {
    return Fail(Canon(fmt::format("signature block has {} lines, want exactly 2 and then EOF", lines.size())));
  }
  SignatureBlock out;
  if (!lines[0].starts_with("sig-kms ")) {
    return Fail(Canon(fmt::format("first line after end is {}, want sig-kms", Q(lines[0]))));
  }
  std::string_view kms = lines[0].substr(8);
  if (kms.empty() || kms.front() == ' ') return Fail(Canon("sig-kms has padding or an empty value"));
  if (!lines[1].starts_with("sig-ed25519 ")) {
    return Fail(Canon(fmt::format("second line after end is {}, want sig-ed25519", Q(lines[1]))));
  }
  auto sig = Base64Decode(lines[1].substr(12));
  if (!sig) return Fail(Canon(fmt::format("sig-ed25519 is not base64: {}", sig.error())));
  if (sig->size() != kEd25519SignatureSize) {
    return Fail(Canon(fmt::format("signature is {} bytes, want {}", sig->size(), kEd25519SignatureSize)));
  }
  out.signature = std::move(*sig);
  out.kms_key_id = std::string(kms);
  return out;
}

const psl_ctx_t* Psl() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* builtin = psl_builtin();
    return builtin != nullptr ? builtin : psl_latest(nullptr);
  }();
  return ctx;
}

Status EnforceGrantCeiling(const std::vector<std::string>& subtrees) {
  if (subtrees.size() > kGrantMaxSubtrees) {
    return Fail(Ceiling(fmt::format("{} subtrees, this daemon accepts at most {}", subtrees.size(), kGrantMaxSubtrees)));
  }
  for (const std::string& subtree : subtrees) {
    for (std::string_view name : GrantCeilingNames()) {
      if (GrantEntryPermits(subtree, name)) {
        return Fail(Ceiling(fmt::format("{} would make {} forgeable", Q(subtree), Q(name))));
      }
    }
    std::string bare = subtree.starts_with('.') ? subtree.substr(1) : subtree;
    unsigned char addr[16];
    if (inet_pton(AF_INET, bare.c_str(), addr) == 1 || inet_pton(AF_INET6, bare.c_str(), addr) == 1) {
      return Fail(Ceiling(fmt::format("{} is an IP literal, not a DNS subtree", Q(subtree))));
    }
    std::string_view last = bare;
    if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
      return Fail(Ceiling(fmt::format(
          "{} ends in an all-numeric label, so it is an IP literal in some spelling rather than a DNS name",
          Q(subtree))));
    }
    if (bare == "localhost" || bare.ends_with(".localhost")) {
      return Fail(Ceiling(fmt::format("{} is under localhost, which resolves to loopback", Q(subtree))));
    }
    const psl_ctx_t* psl = Psl();
    if (psl == nullptr || psl_registrable_domain(psl, bare.c_str()) == nullptr) {
      return Fail(Ceiling(fmt::format(
          "{} is a public suffix (or a bare TLD), under which anyone may register a name; a subtree must be a "
          "registrable domain or deeper",
          Q(subtree))));
    }
  }
  return {};
}

std::string DateOnly(Clock::time_point t) { return textfmt::FormatRFC3339(t).substr(0, 10); }

}  // namespace

const std::vector<std::string_view>& GrantCeilingNames() {
  static const std::vector<std::string_view> names = {
      "auth.openai.com",        "accounts.google.com",   "login.microsoftonline.com", "appleid.apple.com",
      "login.okta.com",         "chatgpt.com",           "claude.ai",                 "console.anthropic.com",
      "platform.openai.com",    "www.chase.com",         "www.bankofamerica.com",     "my.1password.com",
      "mail.google.com",        "www.icloud.com",        "github.com",                "tovra.com",
      "example.com",            "localhost",
  };
  return names;
}

bool GrantEntryPermits(std::string_view subtree, std::string_view host) {
  if (subtree.starts_with('.')) return host == subtree.substr(1) || host.ends_with(subtree);
  if (host == subtree) return true;
  return host.size() > subtree.size() && host.ends_with(subtree) && host[host.size() - subtree.size() - 1] == '.';
}

std::string_view DefaultGrantVerifyKeyPEM() { return buildkeys::GrantVerifyKeyPEM(); }

void SetGrantVerifyKeyPEM(std::string pem) {
  std::lock_guard lock(KeyMu());
  KeySetting() = std::move(pem);
}

Result<std::string> GrantVerifyKey() {
  std::string pem;
  {
    std::lock_guard lock(KeyMu());
    pem = KeySetting().empty() ? std::string(buildkeys::GrantVerifyKeyPEM()) : KeySetting();
  }
  return verifykey::Load(pem, kGrantKeyName);
}

Result<Grant> ParseGrant(std::string_view data, std::string_view key, Clock::time_point now) {
  if (data.size() > kGrantMaxFileBytes) {
    return Fail(Canon(fmt::format("file is {} bytes, maximum {}", data.size(), kGrantMaxFileBytes)));
  }
  std::size_t end = data.find("\nend\n");
  std::size_t end_len = 5;
  if (end == std::string_view::npos) {
    // A file saved with CR LF line ends: cut there so the body check names
    // the first CR instead of reporting a missing end line.
    end = data.find("\nend\r\n");
    end_len = 6;
  }
  if (end == std::string_view::npos) return Fail(Canon("no end line"));
  std::string_view body = data.substr(0, end + end_len);
  auto grant = ParseGrantBody(body);
  if (!grant) return Fail(grant.error());
  auto sig = ParseSignatureBlock(data.substr(body.size()));
  if (!sig) return Fail(sig.error());
  if (key.size() != kEd25519PublicKeySize || !Ed25519Verify(key, body, sig->signature)) {
    return Fail(Error(kErrGrantBadSignature));
  }
  grant->kms_key_id = std::move(sig->kms_key_id);
  if (auto s = EnforceGrantCeiling(grant->dns_subtrees); !s) return Fail(s.error());
  if (now < grant->not_before) {
    return Fail(WrapAs(Error(kErrGrantNotYetValid), fmt::format("{}: not_before is {}", kErrGrantNotYetValid.text,
                                                                 textfmt::FormatRFC3339(grant->not_before))));
  }
  if (now < grant->not_after) {
    grant->verified_ = true;
    return grant;
  }
  return Fail(WrapAs(Error(kErrGrantExpired),
                     fmt::format("{}: not_after was {}", kErrGrantExpired.text, textfmt::FormatRFC3339(grant->not_after))));
}

Result<Grant> LoadGrantFileWithKey(std::string_view path, std::string_view key, Clock::time_point now) {
  auto file = safeopen::Open(path);
  if (!file) return Fail(file.error());
  auto data = safeopen::ReadAll(*file, path, static_cast<int64_t>(kGrantMaxFileBytes) + 1);
  (void)file->Close();
  if (!data) {
    if (Is(data.error(), safeopen::kErrCapExceeded)) {
      return Fail(Canon(fmt::format("{} is larger than {} bytes", path, kGrantMaxFileBytes)));
    }
    return Fail(Wrap(data.error(), fmt::format("read {}", path)));
  }
  if (data->empty()) return Fail(Errorf("read {}: EOF", path));
  if (data->size() > kGrantMaxFileBytes) {
    return Fail(Canon(fmt::format("{} is larger than {} bytes", path, kGrantMaxFileBytes)));
  }
  auto grant = ParseGrant(*data, key, now);
  if (!grant) return Fail(Wrap(grant.error(), path));
  return grant;
}

Result<Grant> LoadGrantFile(std::string_view path, Clock::time_point now) {
  auto key = GrantVerifyKey();
  if (!key) return Fail(key.error());
  return LoadGrantFileWithKey(path, *key, now);
}

void LoadAndApplyGrantWith(std::string_view path, std::string_view key, Clock::time_point now,
                           const MessageSink& print, const GrantApplier& apply) {
  auto say = [&](const std::string& text) {
    if (print) print(text);
  };
  auto grant = LoadGrantFileWithKey(path, key, now);
  if (!grant) {
    if (IsNotExist(grant.error())) return;
    say(fmt::format(
        "WARNING: name-constraint grant at {} is unusable: {}\n  The CA will carry only the built-in provider "
        "constraints; capture for customer\n  gateway hostnames will fail with a certificate error.\n",
        path, grant.error()));
    return;
  }
  if (apply) {
    if (auto s = apply(*grant); !s) {
      say(fmt::format("WARNING: could not apply name-constraint grant: {}\n", s.error()));
      return;
    }
  }
  say(fmt::format("tovra: name-constraint grant for {} permits [{}] (expires {})\n", grant->slug,
                  fmt::join(grant->dns_subtrees, " "), DateOnly(grant->not_after)));
}

void LoadAndApplyGrant(Clock::time_point now, const MessageSink& print) {
  auto key = GrantVerifyKey();
  if (!key) {
    // A fault of the build, not of the machine: say so on every start.
    if (print) print(fmt::format("ERROR: {}\n", key.error()));
    return;
  }
  LoadAndApplyGrantWith(kGrantPath, *key, now, print,
                        [](const Grant& grant) { return ApplyNameConstraintGrant(grant); });
}

}  // namespace tovra::crypto
