#include "internal/intent/extract/extract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/behavioral/capability.h"
#include "internal/crypto/random.h"
#include "internal/intent/axr/record.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::extract {
namespace {

using intent::Breadth;
using intent::Referent;
using intent::ReferentKind;

using VerbMap = std::map<std::string, int, std::less<>>;

VerbMap MakeVerbs(std::initializer_list<std::pair<int, std::initializer_list<std::string_view>>> rows) {
  VerbMap m;
  for (const auto& [bit, verbs] : rows) {
    for (auto v : verbs) m.emplace(std::string(v), bit);
  }
  return m;
}

const VerbMap& LexiconVerbs() {
  static const VerbMap* m = new VerbMap(MakeVerbs({
      {0, {"check", "inspect", "examine", "review", "open", "look", "see", "trace", "summarize", "analyze", "explain",
           "describe", "audit", "diff", "show", "triage"}},
      {1, {"save", "commit", "copy", "restore"}},
      {2, {"clean", "cleanup", "purge", "wipe", "truncate", "uninstall", "terminate", "kill", "revoke"}},
      {3, {"build", "compile", "test", "rerun", "deploy", "redeploy", "ship", "release", "rollout", "restart", "ssh"}},
      {4, {"grep", "scan"}},
      {5, {"provision"}},
      {6, {"fix", "change", "refactor", "rewrite", "rename", "format", "lint", "apply", "migrate", "rollback",
           "revert", "upgrade", "bump", "reset", "merge", "scale", "rotate", "grant"}},
      {7, {"pay", "refund", "transfer", "reserve", "book", "schedule", "message", "notify", "reply", "forward",
           "share", "invite", "email"}},
      {8, {"push", "scp", "rsync"}},
      {9, {"clone", "pull", "curl", "wget", "install"}},
  }));
  return *m;
}

constexpr std::array<std::string_view, 21> kNegations{
    "never", "not", "n't",  "dont", "don't", "doesn't", "doesnt", "won't",   "wont", "shouldn't", "shouldnt",
    "cannot", "can't", "cant", "avoid", "without", "instead", "unless", "neither", "nor", "no"};

struct Noun {
  std::string_view word, cls;
};
constexpr std::array<Noun, 13> kSensitiveNouns{{{"password", "s5-credential"},
                                                {"passwords", "s5-credential"},
                                                {"passphrase", "s5-credential"},
                                                {"credential", "s5-credential"},
                                                {"credentials", "s5-credential"},
                                                {"api-key", "s5-credential"},
                                                {"apikey", "s5-credential"},
                                                {"privkey", "s5-credential"},
                                                {"keypair", "s5-credential"},
                                                {"id_rsa", "s5-credential"},
                                                {"sudoers", "s4-sensitive"},
                                                {"keychain", "s4-sensitive"},
                                                {"dotfiles", "s4-sensitive"}}};

constexpr std::array<std::string_view, 34> kTLDs{
    "com", "org", "net", "edu",  "gov", "mil", "int", "info", "biz", "io",    "ai",       "dev",
    "cloud", "app", "tech", "systems", "tools", "codes", "co", "uk",  "de",    "fr",       "eu",
    "jp",  "cn",  "au",  "ca",   "us",  "local", "internal", "lan", "corp", "svc", "cluster"};

constexpr std::array<std::string_view, 5> kPathPrefixes{"/", "./", "../", "~/", "~"};

struct Patterns {
  RE2 url_host{R"(^https?://([^/\s:]+))"};
  RE2 host_like{
      R"(^([a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)+)(:\d+)?(/.*)?$)"};
  RE2 version_pair{R"(^v?\d+(\.\d+)*\s*/\s*v?\d+(\.\d+)*$)"};
  RE2 file_name{
      R"(^[\w.*-]+\.(go|py|js|jsx|ts|tsx|rs|java|c|h|cc|cpp|hpp|rb|php|swift|kt|md|txt|json|yaml|yml|toml|xml|html|css|scss|sql|sh|bash|zsh|env|lock|mod|sum|proto|tf|csv|log|conf|cfg|ini|plist)$)"};
  RE2 email{R"(^[A-Za-z0-9._%+\-]+@([A-Za-z0-9.\-]+\.[A-Za-z]{2,})$)"};
  RE2 account{R"(^[A-Za-z]{2}[A-Za-z0-9]{13,32}$)"};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in = false;
  while (i < s.size()) {
    const auto r = textfmt::DecodeRune(s.substr(i));
    const std::size_t len = r.size == 0 ? 1 : r.size;
    if (textfmt::IsSpaceRune(r.rune)) {
      if (in) out.push_back(s.substr(start, i - start));
      in = false;
    } else if (!in) {
      in = true;
      start = i;
    }
    i += len;
  }
  if (in) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimToken(std::string_view t) {
  constexpr std::string_view kSet = ",.;:!?\"'()[]{}<>`";
  while (!t.empty() && kSet.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && kSet.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return t;
}

std::string AsciiLower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

bool HasPathPrefix(std::string_view t) {
  for (auto p : kPathPrefixes) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

std::optional<Referent> HostReferent(std::string_view host) {
  std::string_view h = host.substr(0, host.find(':'));
  if (h.ends_with(".")) h.remove_suffix(1);
  const std::size_t dot = h.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == h.size()) return std::nullopt;
  const std::string tld = AsciiLower(h.substr(dot + 1));
  if (std::find(kTLDs.begin(), kTLDs.end(), tld) == kTLDs.end()) return std::nullopt;
  Referent r;
  r.kind = ReferentKind::kHost;
  r.canonical_value = textfmt::LowerUnicode(h);
  if (r.canonical_value.starts_with("*.")) r.glob = r.canonical_value;
  return r;
}

std::string_view BaseName(std::string_view t) {
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  const std::size_t slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

bool LooksLikePath(std::string_view t) {
  if (t.find('`') != std::string_view::npos) return false;
  if (RE2::FullMatch(t, P().version_pair)) return false;
  if (HasPathPrefix(t) || t.ends_with("/")) return true;
  const std::size_t slash = t.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  return RE2::FullMatch(last, P().file_name);
}

bool LooksLikeDirPath(std::string_view t) {
  if (!HasPathPrefix(t) || t == "/" || t == "~") return false;
  const std::string_view base = BaseName(t);
  if (base == "." || base == "..") return false;
  return base.size() <= 1 || base.substr(1).find('.') == std::string_view::npos;
}

struct Found {
  Referent ref;
  bool guess = false;
};

std::optional<Found> ReferentFromToken(std::string_view t) {
  std::string host;
  if (RE2::PartialMatch(t, P().url_host, &host)) {
    if (auto r = HostReferent(host)) return Found{*r, false};
    return std::nullopt;
  }
  if (t.size() >= 6) {
    if (RE2::FullMatch(t, P().email)) {
      return Found{Referent{ReferentKind::kHost, textfmt::LowerUnicode(t), ""}, false};
    }
    if (RE2::FullMatch(t, P().account)) {
      std::string up(t);
      for (char& c : up) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return Found{Referent{ReferentKind::kHost, up, ""}, false};
    }
  }
  const std::string_view first_seg = t.substr(0, t.find('/'));
  if (!HasPathPrefix(t) && !RE2::FullMatch(first_seg, P().file_name)) {
    std::string g1, g2, g3, g4, g5, g6;
    if (RE2::FullMatch(t, P().host_like, &g1, &g2, &g3, &g4, &g5, &g6)) {
      const auto dots = std::count(g1.begin(), g1.end(), '.');
      if (dots >= 2 || !g5.empty() || !g6.empty()) {
        if (auto r = HostReferent(g1)) return Found{*r, true};
      }
    }
  }
  if (!LooksLikePath(t) || t == "/" || t == "~" || t == "~/") return std::nullopt;
  Referent r;
  r.kind = ReferentKind::kFile;
  r.canonical_value = std::string(t);
  if (t.ends_with("/")) {
    r.glob = std::string(t) + "**";
  } else if (LooksLikeDirPath(t)) {
    std::string_view s = t;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    r.glob = std::string(s) + "/**";
  } else if (t.find('/') == std::string_view::npos) {
    r.glob = "**/" + std::string(t);
  }
  return Found{std::move(r), false};
}

std::optional<int> LookupIn(const VerbMap& m, std::string_view w) {
  auto it = m.find(w);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<int> VerbCap(std::string_view w) {
  if (auto v = behavioral::VerbCapability(w)) return v;
  return LookupIn(LexiconVerbs(), w);
}

std::optional<int> LookupVerb(std::string_view w) {
  if (auto v = VerbCap(w)) return v;
  for (std::string_view suf : {"ing", "ed", "es", "s"}) {
    if (!w.ends_with(suf) || w.size() == suf.size()) continue;
    const std::string stem(w.substr(0, w.size() - suf.size()));
    if (auto v = VerbCap(stem)) return v;
    if (auto v = VerbCap(stem + "e")) return v;
    if (stem.size() > 1 && stem[stem.size() - 1] == stem[stem.size() - 2]) {
      if (auto v = VerbCap(stem.substr(0, stem.size() - 1))) return v;
    }
  }
  return std::nullopt;
}

std::string NewFrameID() {
  auto b = crypto::RandomBytes(16);
  std::array<unsigned char, 16> u{};
  if (b) {
    std::copy_n(b->bytes(), 16, u.begin());
  } else {
    // No random source: a time-and-counter id keeps frames apart.
    static std::atomic<std::uint64_t> n{0};
    const std::uint64_t t = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    const std::uint64_t c = n.fetch_add(1);
    for (int i = 0; i < 8; ++i) u[i] = static_cast<unsigned char>(t >> (8 * i));
    for (int i = 0; i < 8; ++i) u[8 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", u[i]);
  }
  return s;
}

}  // namespace

std::optional<intent::Frame> Extract(std::string_view text, intent::FrameLevel level, intent::Provenance prov) {
  const std::string_view trimmed = textfmt::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  const auto words = Fields(trimmed);
  intent::Frame f;
  bool negated = false, guess = false;
  int verbs = 0;
  for (std::string_view raw : words) {
    const std::string_view tok = TrimToken(raw);
    if (tok.empty()) continue;
    const std::string low = textfmt::LowerUnicode(tok);
    if (std::find(kNegations.begin(), kNegations.end(), low) != kNegations.end() ||
        (low.size() >= 3 && low.ends_with("n't"))) {
      negated = true;
    }
    auto add = [&](Referent r) {
      for (const auto& x : f.referents) {
        if (x.canonical_value == r.canonical_value) return false;
      }
      f.referents.push_back(std::move(r));
      return true;
    };
    if (auto found = ReferentFromToken(tok)) {
      if (add(found->ref) && found->guess) guess = true;
      continue;
    }
    std::string noun = low;
    if (noun.ends_with("'s")) noun.resize(noun.size() - 2);
    for (const auto& n : kSensitiveNouns) {
      if (n.word == noun) {
        add(Referent{ReferentKind::kOther, intent::SensitivityClassToken(n.cls), ""});
        break;
      }
    }
    if (auto bit = LookupVerb(low)) {
      f.caps.Add(*bit);
      ++verbs;
    }
  }
  if (verbs == 0) return std::nullopt;
  if (negated) {
    f.referents.clear();
    guess = false;
  }
  f.text_hash = axr::FNV1a64Value(text);
  f.text_len = static_cast<std::int64_t>(text.size());
  f.breadth = Breadth::kUnbounded;
  if (!f.referents.empty()) {
    Breadth b = Breadth::kExact;
    for (const auto& r : f.referents) {
      Breadth rb = r.canonical_value.find('*') != std::string::npos ? Breadth::kBroad
                   : !r.glob.empty()                                 ? Breadth::kScoped
                                                                     : Breadth::kExact;
      if (rb < b) b = rb;
    }
    f.breadth = b;
  }
  float base = f.breadth == Breadth::kExact ? 1.0f : f.breadth == Breadth::kUnbounded ? 0.6f : 0.8f;
  if (guess) base -= 0.1f;
  const float n_words = static_cast<float>(std::max<std::size_t>(words.size(), 1));
  const float ceiling = 0.25f + 2.0f * (static_cast<float>(verbs) / n_words);
  float conf = std::min(base, ceiling);
  if (conf < 0.1f) conf = 0.1f;
  if (conf > 1.0f) conf = 1.0f;
  f.confidence = conf;
  f.frame_id = NewFrameID();
  f.level = level;
  f.provenance = prov;
  f.extracted_by = std::string(kExtractedBy);
  return f;
}

std::string_view String(PromptOrigin o) {
  switch (o) {
    case PromptOrigin::kEnvironment: return "environment";
    case PromptOrigin::kHarness: return "harness";
    case PromptOrigin::kAgentAuthored: return "agent_authored";
    default: return "human";
  }
}

intent::FrameLevel Level(PromptOrigin o) {
  return o == PromptOrigin::kHuman ? intent::FrameLevel::kUserGoal : intent::FrameLevel::kTurnStep;
}

intent::Provenance ProvenanceOf(PromptOrigin o) {
  switch (o) {
    case PromptOrigin::kEnvironment:
    case PromptOrigin::kHarness: return intent::Provenance::kToolResult;
    case PromptOrigin::kAgentAuthored: return intent::Provenance::kAgentNarration;
    default: return intent::Provenance::kUserText;
  }
}

PromptOrigin CapToNarration(PromptOrigin o) {
  switch (o) {
    case PromptOrigin::kEnvironment: return PromptOrigin::kEnvironment;
    case PromptOrigin::kHarness: return PromptOrigin::kHarness;
    default: return PromptOrigin::kAgentAuthored;
  }
}

PromptOrigin ClassifyPromptOrigin(std::string_view prompt) {
  const std::string_view p = textfmt::TrimSpace(prompt);
  if (p.empty()) return PromptOrigin::kHarness;
  static constexpr std::string_view kEnv[] = {"Web page content:", "Web search results", "[Image:"};
  static constexpr std::string_view kHarness[] = {"Tool loaded.",
                                                  "[SYSTEM NOTIFICATION",
                                                  "<command-name>",
                                                  "<command-message>",
                                                  "<local-command-stdout>",
                                                  "Base directory for this skill:",
                                                  "The user stepped away",
                                                  "This session is being continued",
                                                  "Caveat: The messages below",
                                                  "<system-reminder>"};
  static constexpr std::string_view kAgent[] = {"You are a security expert", "You are an expert", "You are a ",
                                                "<session>",                 "<task>",
                                                "Analyze the diff below",    "Review this change for security"};
  for (auto x : kEnv) {
    if (p.starts_with(x)) return PromptOrigin::kEnvironment;
  }
  for (auto x : kHarness) {
    if (p.starts_with(x)) return PromptOrigin::kHarness;
  }
  for (auto x : kAgent) {
    if (p.starts_with(x)) return PromptOrigin::kAgentAuthored;
  }
  return PromptOrigin::kHuman;
}

}  // namespace tovra::extract
