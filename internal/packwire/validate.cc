#include "internal/packwire/validate.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/packwire/pins.h"
#include "internal/packwire/word_validate.h"
#include "internal/textfmt/quote.h"

namespace tovra::packwire {
namespace {

using textfmt::QuoteText;

constexpr std::size_t kMaxIdentities = 32;
constexpr std::size_t kMaxArgvTokens = 64;
constexpr std::size_t kMaxTokenBytes = 256;
constexpr std::size_t kMaxIdentityField = 256;

bool Contains(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool IsOriginSlug(std::string_view origin) {
  constexpr std::string_view kPrefix = "partner:";
  if (!origin.starts_with(kPrefix) || origin.size() == kPrefix.size()) return false;
  return std::all_of(origin.begin() + kPrefix.size(), origin.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Status OriginProblem(std::string rest) {
  return Fail(WrapAs(Error(kErrOriginModeTogether), fmt::format("{}: {}", kErrOriginModeTogether.text, rest)));
}

void IdentityProblems(const std::string& prefix, const Match& m, std::vector<std::string>& out) {
  if (m.exec_identities_present && m.exec_identities.empty()) out.push_back(prefix + ": exec_identities is empty");
  if (m.exec_identities.size() > kMaxIdentities) {
    out.push_back(fmt::format("{}: exec_identities has {} entries, max {}", prefix, m.exec_identities.size(),
                              kMaxIdentities));
  }
  for (std::size_t k = 0; k < m.exec_identities.size(); ++k) {
    const ExecIdentity& id = m.exec_identities[k];
    if (auto shape = ExecIdentityShape(id); !shape.problem.empty()) {
      out.push_back(fmt::format("{}: exec_identities[{}]: {}", prefix, k, shape.problem));
    }
    if (id.signing_id.size() > kMaxIdentityField || id.team_id.size() > kMaxIdentityField) {
      out.push_back(fmt::format("{}: exec_identities[{}]: signing_id or team_id is longer than {} bytes", prefix, k,
                                kMaxIdentityField));
    }
    if (id.signing_id.find('\0') != std::string::npos || id.team_id.find('\0') != std::string::npos) {
      out.push_back(fmt::format("{}: exec_identities[{}]: signing_id or team_id carries a NUL", prefix, k));
    }
  }
  if (m.exec_identities.empty()) return;
  const std::pair<std::string_view, bool> riders[] = {
      {"path_prefixes", !m.path_prefixes.empty()},   {"path_suffixes", !m.path_suffixes.empty()},
      {"url_host_suffixes", !m.url_host_suffixes.empty()}, {"arg_contains", !m.arg_contains.empty()},
      {"pipeline", !m.pipeline.empty()},             {"net_host_suffixes", !m.net_host_suffixes.empty()},
  };
  for (const auto& [key, given] : riders) {
    if (!given) continue;
    out.push_back(fmt::format(
        "{}: exec_identities cannot ride with {}: the identity binds the exec lane and is skipped on the hook lane, "
        "where {} alone would fire the rule; split it into two rules",
        prefix, key, key));
  }
  if (m.command_words.empty()) {
    std::vector<std::string_view> k;
    if (!m.tools.empty()) k.push_back("tools");
    if (!m.tool_types.empty()) k.push_back("tool_types");
    if (!m.command_contains.empty()) k.push_back("command_contains");
    if (!k.empty()) {
      const std::string joined = fmt::format("{}", fmt::join(k, ", "));
      out.push_back(fmt::format(
          "{}: exec_identities beside {} without command_words: on the hook lane the identity is skipped and {} "
          "alone would fire the rule on every call; add command_words, or drop {} for an exec-lane-only rule",
          prefix, joined, joined, joined));
    }
  }
}

void ArgvTokenProblems(const std::string& prefix, const Match& m, std::vector<std::string>& out) {
  const auto& tokens = m.exec_argv_tokens;
  if (m.exec_argv_tokens_present && tokens.empty()) out.push_back(prefix + ": exec_argv_tokens is empty");
  if (!tokens.empty() && m.exec_binaries.empty() && m.exec_identities.empty()) {
    out.push_back(prefix + ": exec_argv_tokens without exec_binaries or exec_identities would match every interpreter");
  }
  if (tokens.size() > kMaxArgvTokens) {
    out.push_back(fmt::format("{}: exec_argv_tokens has {} entries, max {}", prefix, tokens.size(), kMaxArgvTokens));
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string& t = tokens[k];
    if (t.empty() || t.find('\0') != std::string::npos) {
      out.push_back(fmt::format("{}: exec_argv_tokens[{}] is empty or carries a NUL", prefix, k));
    } else if (t.size() <= kMaxTokenBytes) {
      if (std::string p = GlobProblem(t); !p.empty()) {
        out.push_back(fmt::format("{}: exec_argv_tokens[{}] {}: {}", prefix, k, QuoteText(t), p));
      }
    } else {
      out.push_back(fmt::format("{}: exec_argv_tokens[{}] is {} bytes, max {}", prefix, k, t.size(), kMaxTokenBytes));
    }
  }
}

}  // namespace

std::string BracketList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

const std::vector<std::string>& AppliesToValues() {
  static const std::vector<std::string> kValues = {"hooked", "labelled", "unlabelled"};
  return kValues;
}

const std::vector<std::string>& ToolTypes() {
  static const std::vector<std::string> kValues = {"cli", "file", "mcp", "web"};
  return kValues;
}

const std::vector<std::string>& UnreadableArgsValues() {
  static const std::vector<std::string> kValues = {"ask", "record"};
  return kValues;
}

Status ValidateRuleOrigins(const Pack& pack) {
  const Rule* first = nullptr;
  for (const Rule& r : pack.rules) {
    if (r.origin.empty() != r.mode.empty()) return OriginProblem(fmt::format("rule {}", QuoteText(r.id)));
    if (r.origin.empty()) continue;
    if (!IsOriginSlug(r.origin)) {
      return OriginProblem(fmt::format("rule {} origin {} is not partner:<slug>", QuoteText(r.id), QuoteText(r.origin)));
    }
    if (r.mode != kModeShadow && r.mode != kModeEnforce) {
      return OriginProblem(fmt::format("rule {} mode {}", QuoteText(r.id), QuoteText(r.mode)));
    }
    if (first == nullptr) {
      first = &r;
    } else if (r.origin != first->origin || r.mode != first->mode) {
      return OriginProblem(fmt::format("rule {} disagrees with {}/{}", QuoteText(r.id), QuoteText(first->origin),
                                       QuoteText(first->mode)));
    }
  }
  return {};
}

std::vector<std::string> ValidateOSActionFields(const Pack& pack) {
  std::unordered_map<std::string_view, const Rule*> by_id;
  for (const Rule& r : pack.rules) by_id[r.id] = &r;
  std::vector<std::string> out;
  for (const Rule& r : pack.rules) {
    const std::string id = QuoteText(r.id);
    if (!r.match.exec_argv_contains.empty() && r.match.exec_binaries.empty()) {
      out.push_back(fmt::format("rule {}: exec_argv_contains without exec_binaries would match every interpreter", id));
    }
    for (const std::string& tier : r.applies_to) {
      if (!Contains(AppliesToValues(), tier)) {
        out.push_back(fmt::format("rule {}: applies_to {} is outside the closed set {}", id, QuoteText(tier),
                                  BracketList(AppliesToValues())));
      }
    }
    for (const std::string& name : r.grants_also) {
      auto it = by_id.find(name);
      if (it == by_id.end()) {
        out.push_back(fmt::format("rule {}: grants_also names {}, which is not in this pack", id, QuoteText(name)));
      } else if (it->second->disposition != kDispositionWouldAsk) {
        out.push_back(fmt::format("rule {}: grants_also names {}, which is not would_ask", id, QuoteText(name)));
      } else if (!it->second->grants_also.empty()) {
        out.push_back(
            fmt::format("rule {}: grants_also names {}, which itself carries grants_also", id, QuoteText(name)));
      }
    }
  }
  if (pack.identification) {
    for (std::size_t i = 0; i < pack.identification->exclude.size(); ++i) {
      if (pack.identification->exclude[i].reason.empty()) {
        out.push_back(fmt::format("identification.exclude[{}]: an exclusion with no reason", i));
      }
    }
  }
  return out;
}

std::vector<std::string> ToolTypeProblems(std::string_view prefix, const std::vector<std::string>& types,
                                          bool has_words_or_pipeline) {
  std::vector<std::string> out;
  for (const std::string& t : types) {
    if (!Contains(ToolTypes(), t) && t != "unclassified") {
      out.push_back(fmt::format("{}: {} is outside the closed set {}", prefix, QuoteText(t), BracketList(ToolTypes())));
    }
  }
  if (has_words_or_pipeline && !Contains(types, "cli")) {
    out.push_back(fmt::format("{}: {}: {} excludes {}, which command_words implies (pipeline too)", prefix,
                              "contradictory_selector", BracketList(types), QuoteText("cli")));
  }
  return out;
}

std::vector<std::string> ValidateV3Fields(const Pack& pack) {
  std::vector<std::string> out;
  for (const Rule& r : pack.rules) {
    const Match& m = r.match;
    for (std::size_t j = 0; j < m.command_words.size(); ++j) {
      auto p = ClauseProblems(fmt::format("rule {}: command_words[{}]", QuoteText(r.id), j), m.command_words[j]);
      out.insert(out.end(), p.begin(), p.end());
    }
    if (!m.tool_types.empty()) {
      auto p = ToolTypeProblems(fmt::format("rule {}: tool_types", QuoteText(r.id)), m.tool_types,
                                !m.command_words.empty() || !m.pipeline.empty());
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  auto v4 = ValidateV4Fields(pack);
  out.insert(out.end(), v4.begin(), v4.end());
  return out;
}

std::vector<std::string> ValidateV5Fields(const Pack& pack) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pack.rules.size(); ++i) {
    const Rule& r = pack.rules[i];
    if (r.unreadable_args.empty()) continue;
    if (!Contains(UnreadableArgsValues(), r.unreadable_args)) {
      out.push_back(fmt::format("rules[{}] ({}): unreadable_args {} is not one of {} (absent means {})", i, r.id,
                                QuoteText(r.unreadable_args), BracketList(UnreadableArgsValues()), QuoteText("ask")));
    } else if (r.unreadable_args == "record" && r.disposition == kDispositionWouldBlock) {
      out.push_back(fmt::format(
          "rules[{}] ({}): unreadable_args {} is not allowed on a {} rule: an unreadable argument on a rule that "
          "blocks keeps asking ({}, the default); lower the disposition to {} or {} to record it",
          i, r.id, QuoteText("record"), kDispositionWouldBlock, QuoteText("ask"), kDispositionWouldAsk,
          kDispositionFlagged));
    }
  }
  return out;
}

std::vector<std::string> ValidateV6Fields(const Pack& pack) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pack.rules.size(); ++i) {
    const Rule& r = pack.rules[i];
    const Match& m = r.match;
    if (!m.exec_identities_present && !m.exec_argv_tokens_present && m.exec_identities.empty() &&
        m.exec_argv_tokens.empty()) {
      continue;  // neither check has anything to say
    }
    const std::string prefix = fmt::format("rules[{}] ({})", i, r.id);
    IdentityProblems(prefix, r.match, out);
    ArgvTokenProblems(prefix, r.match, out);
  }
  return out;
}

}  // namespace tovra::packwire
