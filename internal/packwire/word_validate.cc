#include "internal/packwire/word_validate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/packwire/words.h"
#include "internal/textfmt/quote.h"

namespace tovra::packwire {
namespace {

using textfmt::QuoteText;

constexpr std::size_t kMaxClauses = 32;
constexpr std::size_t kMaxStages = 8;
constexpr std::size_t kMaxListEntries = 64;
constexpr std::size_t kMaxGlobBytes = 256;
constexpr std::size_t kMaxBinds = 64;
constexpr std::size_t kMaxBindValues = 64;
constexpr std::size_t kMaxOptionBytes = 256;
constexpr std::size_t kMinOptionBytes = 3;
constexpr std::size_t kMaxEnvNameBytes = 256;

bool StarOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '*'; });
}

bool IsLongOption(std::string_view o) {
  if (o.size() < kMinOptionBytes || o.size() > kMaxOptionBytes || !o.starts_with("--")) return false;
  return std::none_of(o.begin(), o.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '*' || c == '?' || c == '\\' || c == '=' || c == '[';
  });
}

bool IsEnvNameText(std::string_view n) {
  return n.size() <= kMaxEnvNameBytes && n.find_first_of(std::string_view("= \t\n\0", 5)) == std::string_view::npos;
}

void Append(std::vector<std::string>& out, std::vector<std::string> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<std::string> SizeProblems(std::string_view c, const WordPattern& w) {
  std::vector<std::string> out;
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"programs", &w.programs}, {"args_any", &w.args_any}, {"args_all", &w.args_all},
      {"args_none", &w.args_none}, {"args_seq", &w.args_seq},
  };
  for (const auto& [name, list] : lists) {
    if (list->size() > kMaxListEntries) {
      out.push_back(fmt::format("{}: too_large: {} has {} entries, max {}", c, name, list->size(), kMaxListEntries));
    }
  }
  return out;
}

void BindValueProblems(const std::string& loc, const std::vector<std::string>& values, std::vector<std::string>& out) {
  // A bind without values is refused as empty whether or not the key was given.
  Append(out, GlobListProblems(loc, "values", values, true));
  if (values.size() > kMaxBindValues) {
    out.push_back(fmt::format("{}: too_large: values has {} entries, max {}", loc, values.size(), kMaxBindValues));
  }
}

std::vector<std::string> BindProblems(std::string_view c, const WordPattern& w) {
  std::vector<std::string> out;
  if (w.arg_binds_present && w.arg_binds.empty()) out.push_back(fmt::format("{}: empty_matcher: arg_binds is empty", c));
  if (w.env_binds_present && w.env_binds.empty()) out.push_back(fmt::format("{}: empty_matcher: env_binds is empty", c));
  const std::size_t total = w.arg_binds.size() + w.env_binds.size();
  if (total > kMaxBinds) out.push_back(fmt::format("{}: too_large: {} binds, max {}", c, total, kMaxBinds));
  for (std::size_t i = 0; i < w.arg_binds.size(); ++i) {
    const ArgBind& b = w.arg_binds[i];
    const std::string loc = fmt::format("{}: arg_binds[{}]", c, i);
    if (!IsLongOption(b.option)) {
      out.push_back(fmt::format(
          "{}: bad_glob: option {} is not a literal --option (no glob, no '=', no space; short options are never "
          "bound)",
          loc, QuoteText(b.option)));
    }
    BindValueProblems(loc, b.values, out);
  }
  for (std::size_t i = 0; i < w.env_binds.size(); ++i) {
    const EnvBind& b = w.env_binds[i];
    const std::string loc = fmt::format("{}: env_binds[{}]", c, i);
    if (b.name.empty()) {
      out.push_back(loc + ": empty_matcher: name is required");
    } else if (!IsEnvNameText(b.name)) {
      out.push_back(fmt::format("{}: bad_glob: name {} is not a variable-name glob", loc, QuoteText(b.name)));
    } else if (std::string p = GlobProblem(b.name); !p.empty()) {
      out.push_back(fmt::format("{}: bad_glob: name {}: {}", loc, QuoteText(b.name), p));
    }
    BindValueProblems(loc, b.values, out);
  }
  return out;
}

std::vector<std::string> ExclusionProblems(std::string_view c, const WordPattern& w) {
  std::vector<std::string> out;
  if (w.args_none.empty()) return out;
  const bool positive = !w.args_any.empty() || !w.args_all.empty() || !w.args_seq.empty() || !w.arg_binds.empty() ||
                        !w.env_binds.empty() ||
                        std::any_of(w.programs.begin(), w.programs.end(), [](const std::string& p) { return !StarOnly(p); });
  if (!positive) {
    out.push_back(fmt::format(
        "{}: vacuous_exclusion: args_none needs a positive match (a named program, or an args_any/args_all/args_seq/bind)",
        c));
  }
  for (const std::string& n : w.args_none) {
    if (!n.empty() && StarOnly(n)) {
      out.push_back(fmt::format("{}: vacuous_exclusion: args_none {} excludes every argument", c, QuoteText(n)));
    }
  }
  for (const auto* list : {&w.args_all, &w.args_seq}) {
    for (const std::string& entry : *list) {
      auto literal = GlobLiteral(entry);
      if (!literal) continue;
      const bool excluded = std::any_of(w.args_none.begin(), w.args_none.end(),
                                        [&](const std::string& g) { return TokenGlob(g, *literal); });
      if (excluded) {
        out.push_back(fmt::format("{}: contradictory_selector: {} is required and excluded by args_none", c,
                                  QuoteText(entry)));
      }
    }
  }
  return out;
}

}  // namespace

bool IsProgramBasename(std::string_view p) {
  if (p.empty() || p == "." || p == "..") return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (space(p.front()) || space(p.back())) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const auto u = static_cast<unsigned char>(c);
    // A backslash that escapes "*" or "?" is glob syntax, not a Windows path
    // separator: the escaped pair is passed over.
    if (c == '\\' && i + 1 < p.size() && (p[i + 1] == '*' || p[i + 1] == '?')) {
      ++i;
      continue;
    }
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string GlobProblem(std::string_view glob) {
  bool prev_star = false;
  bool open_class = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\' && i + 1 < glob.size() && (glob[i + 1] == '*' || glob[i + 1] == '?')) {
      ++i;
      prev_star = false;
      continue;
    }
    if (c == '*') {
      if (prev_star) return "`**` is not in the glob language (a glob never crosses a token boundary)";
      prev_star = true;
      continue;
    }
    prev_star = false;
    if (c == '[') open_class = true;
    if (c == ']' && open_class) return "character classes are not in the glob language";
  }
  return "";
}

std::optional<std::string> GlobLiteral(std::string_view glob) {
  std::string out;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\' && i + 1 < glob.size() && (glob[i + 1] == '*' || glob[i + 1] == '?')) {
      out.push_back(glob[++i]);
    } else if (c == '*' || c == '?') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> GlobListProblems(std::string_view c, std::string_view name,
                                          const std::vector<std::string>& list, bool present) {
  std::vector<std::string> out;
  if (present && list.empty()) out.push_back(fmt::format("{}: empty_matcher: {} is empty", c, name));
  for (const std::string& e : list) {
    if (e.empty() || e.find('\0') != std::string::npos) {
      out.push_back(fmt::format("{}: empty_matcher: {} entry {} is empty or carries a NUL", c, name, QuoteText(e)));
    } else if (e.size() > kMaxGlobBytes) {
      out.push_back(fmt::format("{}: too_large: {} entry is {} bytes, max {}", c, name, e.size(), kMaxGlobBytes));
    } else if (std::string p = GlobProblem(e); !p.empty()) {
      out.push_back(fmt::format("{}: bad_glob: {} entry {}: {}", c, name, QuoteText(e), p));
    }
  }
  return out;
}

std::vector<std::string> ClauseProblems(std::string_view c, const WordPattern& w) {
  std::vector<std::string> out;
  if (w.programs.empty()) out.push_back(fmt::format("{}: empty_matcher: programs is required", c));
  for (const std::string& p : w.programs) {
    if (!IsProgramBasename(p)) {
      out.push_back(fmt::format("{}: program {} is not a basename", c, QuoteText(p)));
    } else if (std::string g = GlobProblem(p); !g.empty()) {
      out.push_back(fmt::format("{}: bad_glob: program {}: {}", c, QuoteText(p), g));
    }
  }
  Append(out, GlobListProblems(c, "args_any", w.args_any, w.args_any_present));
  Append(out, GlobListProblems(c, "args_all", w.args_all, w.args_all_present));
  Append(out, GlobListProblems(c, "args_none", w.args_none, w.args_none_present));
  Append(out, GlobListProblems(c, "args_seq", w.args_seq, w.args_seq_present));
  Append(out, SizeProblems(c, w));
  Append(out, BindProblems(c, w));
  Append(out, ExclusionProblems(c, w));
  return out;
}

std::vector<std::string> ValidateV4Fields(const Pack& pack) {
  std::vector<std::string> out;
  for (const Rule& r : pack.rules) {
    const Match& m = r.match;
    if (m.pipeline.empty() && !m.pipeline_present && m.command_words.size() <= kMaxClauses && m.tool_types.empty()) {
      continue;  // nothing here for these checks
    }
    const std::string l = fmt::format("rule {}", QuoteText(r.id));
    if (m.pipeline_present && m.pipeline.empty()) {
      out.push_back(l + ": pipeline: empty_matcher: an empty pipeline matches nothing");
    }
    if (m.command_words.size() > kMaxClauses) {
      out.push_back(fmt::format("{}: command_words: too_large: {} clauses, max {}", l, m.command_words.size(),
                                kMaxClauses));
    }
    if (m.pipeline.size() > kMaxStages) {
      out.push_back(fmt::format("{}: pipeline: too_large: {} stages, max {}", l, m.pipeline.size(), kMaxStages));
    }
    for (std::size_t i = 0; i < m.pipeline.size(); ++i) {
      Append(out, ClauseProblems(fmt::format("{}: pipeline[{}]", l, i), m.pipeline[i]));
    }
    const bool unclassified = std::find(m.tool_types.begin(), m.tool_types.end(), "unclassified") != m.tool_types.end();
    if (unclassified && (!m.command_words.empty() || !m.pipeline.empty() || !m.path_prefixes.empty() ||
                         !m.path_suffixes.empty() || !m.url_host_suffixes.empty())) {
      out.push_back(l +
                    ": tool_types: contradictory_selector: unclassified events carry no command, path or URL, so a "
                    "command_words, pipeline, path or url_host matcher can never meet one");
    }
  }
  return out;
}

}  // namespace tovra::packwire
