#include "internal/classify/rulepack.h"

#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/grant.h"
#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/number.h"
#include "internal/paths/filepath.h"
#include "internal/platform/known_folders.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::classify {
namespace {

constexpr std::string_view kPackPrefix = "pack:";

// The classes a pack rule may have.
const std::set<std::string_view>& PackClasses() {
  static const std::set<std::string_view> classes = {"pii", "pii_sensitive", "financial", "health", "auth", "legal"};
  return classes;
}

Error Canon(std::string detail) {
  return WrapAs(Error(kErrRulePackNotCanonical), fmt::format("{}: {}", kErrRulePackNotCanonical.text, detail));
}

json::Fields::Setter RulesSetter(std::vector<PackRule>* out) {
  return [out](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of pack rules"));
    std::vector<PackRule> rules;
    Status first;
    for (const json::Value& elem : v.Elements()) {
      PackRule r;
      json::Fields f("PackRule");
      f.String("id", &r.id)
          .String("class", &r.klass)
          .String("regex", &r.regex)
          .String("hotwords", &r.hotwords)
          .Bool("require_hotword", &r.require_hotword)
          .String("validator", &r.validator);
      if (auto st = f.Decode(elem); !st && first) first = st;
      rules.push_back(std::move(r));
    }
    *out = std::move(rules);
    return first;
  };
}

PiiRule FromPack(const PackRule& r, std::shared_ptr<const re2::RE2> re, std::shared_ptr<const re2::RE2> hot) {
  PiiRule p;
  p.id = std::string(kPackPrefix) + r.id;
  p.klass = r.klass;
  p.anchor = Anchor::kWhole;
  p.re = std::move(re);
  p.hotwords = std::move(hot);
  p.require_hotword = r.require_hotword;
  p.from_pack = true;
  return p;
}

}  // namespace

std::string DefaultRulePackPath() { return paths::Join({platform::ProgramDataFolder(), "tovra", "rulepack.json"}); }

std::string VersionFloorPath(std::string_view pack_path) { return std::string(pack_path) + ".minversion"; }

std::string RulePackSignedMessage(std::string_view body) {
  std::string m(kRulePackSignatureLabel);
  m.append(body);
  return m;
}

Result<RulePack> DecodeRulePack(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(Wrap(doc.error(), "rulepack"));
  RulePack pack;
  json::Fields f("RulePack");
  f.Int("version", &pack.version).Custom("rules", RulesSetter(&pack.rules));
  if (auto st = f.Decode(doc->Root()); !st) return Fail(Wrap(st.error(), "rulepack"));
  return pack;
}

Result<std::optional<RulePack>> LoadRulePackWithKey(std::string_view path, std::string_view key) {
  auto file = safeopen::Open(path);
  if (!file) {
    if (IsNotExist(file.error())) return std::optional<RulePack>();
    return Fail(file.error());
  }
  // Read to the end (one byte past the limit at most): a single read may come
  // back short, and a good pack would then lack its signature block.
  auto data = safeopen::ReadAll(*file, path, static_cast<int64_t>(kRulePackMaxBytes));
  (void)file->Close();
  if (!data) {
    if (Is(data.error(), safeopen::kErrCapExceeded)) {
      return Fail(Canon(fmt::format("{} exceeds {} bytes", path, kRulePackMaxBytes)));
    }
    return Fail(Wrap(data.error(), fmt::format("read {}", path)));
  }
  if (data->empty()) return Fail(Errorf("read {}: EOF", path));

  const std::string_view all = *data;
  const std::size_t marker = all.find(kRulePackMarker);
  if (marker == std::string_view::npos) return Fail(Canon("no signature block"));
  const std::string_view body = all.substr(0, marker);
  const std::string_view sig_text = textfmt::TrimSpace(all.substr(marker + kRulePackMarker.size()));
  if (sig_text.empty()) return Fail(Canon("empty signature"));
  auto sig = crypto::Base64Decode(sig_text);
  if (!sig) return Fail(Canon(fmt::format("signature is not base64: {}", sig.error())));
  if (sig->size() != crypto::kEd25519SignatureSize) {
    return Fail(Canon(fmt::format("signature is {} bytes, want {}", sig->size(), crypto::kEd25519SignatureSize)));
  }
  if (!crypto::Ed25519Verify(key, RulePackSignedMessage(body), *sig)) return Fail(Error(kErrRulePackBadSignature));

  auto pack = DecodeRulePack(body);
  if (!pack) return Fail(pack.error());
  if (pack->version <= 0) return Fail(Canon(fmt::format("version must be positive, got {}", pack->version)));
  return std::optional<RulePack>(std::move(*pack));
}

Result<std::int64_t> ReadVersionFloor(std::string_view path) {
  auto data = safeopen::ReadFileNoFollow(path, static_cast<int64_t>(kVersionFloorMaxBytes));
  if (!data) {
    if (IsNotExist(data.error())) return std::int64_t{0};
    return Fail(data.error());
  }
  std::string_view text = textfmt::TrimSpace(*data);
  // A signed decimal integer; the number reader takes no '+' of its own.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  auto v = json::ParseInt64(text);
  if (!v) return Fail(Wrap(v.error(), fmt::format("version floor {} is unreadable", path)));
  return *v;
}

Result<std::shared_ptr<const re2::RE2>> CompilePackRegex(std::string_view name, std::string_view expression) {
  if (expression.empty()) return Fail(Errorf("rulepack: {} has an empty regex", name));
  if (expression.size() > kRulePackMaxRegexBytes) {
    return Fail(Errorf("rulepack: {} regex is {} bytes, over the {} cap", name, expression.size(),
                       kRulePackMaxRegexBytes));
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expression, opts);
  if (!re->ok()) {
    return Fail(WrapAs(Error(re->error()), fmt::format("rulepack: {} regex does not compile: {}", name, re->error())));
  }
  if (re2::RE2::PartialMatch("", *re)) {
    return Fail(Errorf("rulepack: {} regex matches the empty string, which would match everywhere", name));
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

Result<std::vector<PiiRule>> MergeRulePack(const std::vector<PiiRule>& rules, const RulePack* pack) {
  if (pack == nullptr || pack->rules.empty()) return rules;
  if (pack->rules.size() > kRulePackMaxRules) {
    return Fail(Errorf("rulepack: {} rules exceeds the {} cap", pack->rules.size(), kRulePackMaxRules));
  }
  std::set<std::string_view> taken;
  for (const PiiRule& r : rules) taken.insert(r.id);
  std::set<std::string_view> seen;
  std::vector<PiiRule> added;
  for (const PackRule& r : pack->rules) {
    const std::string q = textfmt::QuoteText(r.id);
    if (r.id.empty()) return Fail(Error("rulepack: a rule has no id"));
    if (r.id.starts_with(kPackPrefix)) {
      return Fail(Errorf(
          "rulepack: rule id {} must not carry the reserved {} prefix — it is applied by the loader so a pack cannot "
          "forge a namespaced id",
          q, textfmt::QuoteText(kPackPrefix)));
    }
    if (taken.contains(r.id)) {
      return Fail(Errorf(
          "rulepack: rule {} is compiled in and cannot be redefined by a pack (a pack that could replace a built-in "
          "detector would be a kill switch)",
          q));
    }
    if (!seen.insert(r.id).second) return Fail(Errorf("rulepack: duplicate rule id {} within the pack", q));
    if (!r.validator.empty()) {
      return Fail(Errorf(
          "rulepack: rule {} requests validator {} — validators are compiled-in functions and cannot be selected by a "
          "pack",
          q, textfmt::QuoteText(r.validator)));
    }
    if (!PackClasses().contains(r.klass)) {
      return Fail(Errorf("rulepack: rule {} has unknown class {}", q, textfmt::QuoteText(r.klass)));
    }
    auto re = CompilePackRegex(r.id, r.regex);
    if (!re) return Fail(re.error());
    std::shared_ptr<const re2::RE2> hot;
    if (!r.hotwords.empty()) {
      auto h = CompilePackRegex(r.id + " hotwords", r.hotwords);
      if (!h) return Fail(h.error());
      hot = std::move(*h);
    }
    if (r.require_hotword && r.hotwords.empty()) {
      return Fail(Errorf("rulepack: rule {} sets require_hotword with no hotwords", q));
    }
    added.push_back(FromPack(r, std::move(*re), std::move(hot)));
  }
  std::vector<PiiRule> out = rules;
  out.insert(out.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return out;
}

void ApplyRulePackFileAt(Engine* engine, std::string_view pack_path, std::string_view floor_path,
                         std::string_view key, const RulePackLog& log) {
  if (engine == nullptr) return;
  auto say = [&log](const std::string& line) {
    if (log) log(line);
  };
  engine->SetPiiRules(BuiltinPiiRules());

  auto pack = LoadRulePackWithKey(pack_path, key);
  if (!pack) {
    say(fmt::format("classify: refusing rule pack at {}: {} (compiled-in rules remain active)", pack_path,
                    pack.error()));
    return;
  }
  if (!pack->has_value()) return;
  const RulePack& p = **pack;

  auto floor = ReadVersionFloor(floor_path);
  if (!floor) {
    say(fmt::format("classify: refusing rule pack — version floor unreadable: {} (compiled-in rules remain active)",
                    floor.error()));
    return;
  }
  if (p.version < *floor) {
    say(fmt::format(
        "classify: refusing rule pack v{}, older than the highest applied v{} — a signed pack is valid forever, so "
        "replaying a retired one is the rollback attack (compiled-in rules remain active)",
        p.version, *floor));
    return;
  }
  auto merged = MergeRulePack(BuiltinPiiRules(), &p);
  if (!merged) {
    say(fmt::format("classify: rule pack rejected: {} (compiled-in rules remain active)", merged.error()));
    return;
  }
  const std::size_t total = merged->size();
  engine->SetPiiRules(std::move(*merged));
  if (p.version > *floor) {
    // The floor is the machine's anti-rollback record: a torn file would
    // refuse every pack and a lost one readmit retired packs.
    if (auto st = safewrite::WriteFileAtomicSync(floor_path, fmt::format("{}\n", p.version), 0644); !st) {
      say(fmt::format("classify: applied rule pack v{} but could not raise the version floor: {}", p.version,
                      st.error()));
    }
  }
  say(fmt::format("classify: rule pack v{} applied, +{} detectors ({} total)", p.version, p.rules.size(), total));
}

void Engine::ApplyDefaultRulePack(const RulePackLog& log) {
  const std::string pack_path = DefaultRulePackPath();
  auto key = crypto::GrantVerifyKey();
  if (!key) {
    // A fault of the build, not of the machine: no pack can verify, so the
    // compiled-in rules stay, and every start says why.
    SetPiiRules(BuiltinPiiRules());
    if (log) {
      log(fmt::format("classify: refusing rule pack at {}: {} (compiled-in rules remain active)", pack_path,
                      key.error()));
    }
    return;
  }
  ApplyRulePackFileAt(this, pack_path, VersionFloorPath(pack_path), *key, log);
}

}  // namespace tovra::classify
