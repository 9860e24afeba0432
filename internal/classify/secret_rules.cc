#include "internal/classify/secret_rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>

#include <toml++/toml.h>

#include "internal/textfmt/ascii.h"

namespace tovra::classify {

namespace {

// Only one rule set is compiled at a time in the process: a rule set is a few
// hundred expressions, and owners that build engines side by side would
// otherwise compile them all at once.
std::mutex g_load_mu;

enum class Target { kSecret, kMatch, kLine };

std::string Lower(std::string_view s) { return textfmt::LowerASCII(s); }

// The lower-case table the keyword automaton reads through.
constexpr std::array<unsigned char, 256> kLowerTable = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();

RE2::Options ExpressionOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // The large rules (the generic key rule above all) need room for their
  // DFA; without it RE2 falls back to its slower (still linear) NFA.
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace

struct SecretDetector::Allowlist {
  bool and_condition = false;
  Target target = Target::kSecret;
  // Path criteria: a scan has no path, so a list holding any never matches
  // them (and under AND never allows at all).
  bool has_paths = false;
  bool has_commits = false;
  std::vector<std::unique_ptr<RE2>> regexes;
  std::vector<std::string> stopwords;  // lower case
  // Global lists only: the rules the list applies to; empty means all.
  std::vector<std::string> target_rules;

  bool Allows(std::string_view secret, std::string_view match, std::string_view line) const {
    std::string_view target_text = target == Target::kSecret ? secret : target == Target::kMatch ? match : line;
    bool regex_hit = false;
    for (const auto& re : regexes) {
      if (RE2::PartialMatch(target_text, *re)) {
        regex_hit = true;
        break;
      }
    }
    bool stop_hit = false;
    if (!stopwords.empty()) {
      std::string lower = Lower(secret);
      for (const std::string& w : stopwords) {
        if (lower.find(w) != std::string::npos) {
          stop_hit = true;
          break;
        }
      }
    }
    if (and_condition) {
      if (has_paths || has_commits) return false;
      bool any = !regexes.empty() || !stopwords.empty();
      return any && (regexes.empty() || regex_hit) && (stopwords.empty() || stop_hit);
    }
    return regex_hit || stop_hit;
  }
};

struct SecretDetector::Rule {
  std::string id;
  std::unique_ptr<RE2> re;
  int secret_group = 0;
  std::optional<double> entropy;
  std::vector<std::string> keywords;  // lower case
  std::vector<Allowlist> allowlists;
};

namespace {

// All keywords of all rules in one Aho-Corasick automaton over lower-cased
// bytes, so the prefilter reads the text once however many rules there are.
class KeywordIndex {
 public:
  void Add(std::string_view word, std::uint32_t rule) {
    max_len_ = std::max(max_len_, word.size());
    int s = 0;
    for (unsigned char c : word) {
      if (nodes_[s].next[c] == 0) {
        int fresh = static_cast<int>(nodes_.size());
        nodes_.emplace_back();  // may move the nodes: index again below
        nodes_[s].next[c] = fresh;
      }
      s = nodes_[s].next[c];
    }
    nodes_[s].rules.push_back(rule);
  }

  // Fills the failure links, then flattens the automaton: bytes fold into
  // classes (each lower-case keyword byte its own, every other byte one
  // class), and each entry holds the next state's row offset shifted left
  // by one, with the low bit set when that state ends a keyword. The scan
  // then costs one table load per byte from a table that stays in cache.
  void Build() {
    std::queue<int> q;
    for (int c = 0; c < 256; ++c) {
      int t = nodes_[0].next[c];
      if (t != 0) {
        nodes_[t].fail = 0;
        q.push(t);
      }
    }
    while (!q.empty()) {
      int s = q.front();
      q.pop();
      const auto& out = nodes_[nodes_[s].fail].rules;
      nodes_[s].rules.insert(nodes_[s].rules.end(), out.begin(), out.end());
      for (int c = 0; c < 256; ++c) {
        int t = nodes_[s].next[c];
        if (t != 0) {
          nodes_[t].fail = nodes_[nodes_[s].fail].next[c];
          q.push(t);
        } else {
          nodes_[s].next[c] = nodes_[nodes_[s].fail].next[c];
        }
      }
    }
    std::array<bool, 256> used{};
    for (const Node& n : nodes_) {
      for (int c = 0; c < 256; ++c) used[c] = used[c] || n.next[c] != 0;
    }
    std::array<std::uint32_t, 256> cls_of_lower{};
    std::uint32_t k = 1;
    std::array<int, 256> rep{};  // a byte of each class, for the table fill
    for (int c = 0; c < 256; ++c) {
      if (used[c]) {
        cls_of_lower[c] = k;
        rep[k] = c;
        ++k;
      }
    }
    rep[0] = -1;
    width_ = k;
    for (int c = 0; c < 256; ++c) cls_[c] = cls_of_lower[kLowerTable[c]];
    delta_.assign(nodes_.size() * width_, 0);
    outputs_.resize(nodes_.size());
    for (std::size_t s = 0; s < nodes_.size(); ++s) {
      outputs_[s] = nodes_[s].rules;
      for (std::uint32_t cl = 0; cl < width_; ++cl) {
        // Class 0 holds no keyword byte: from any state it leads back to the root.
        int t = cl == 0 ? 0 : nodes_[s].next[rep[cl]];
        std::uint32_t entry = static_cast<std::uint32_t>(t) * width_ << 1;
        if (!nodes_[static_cast<std::size_t>(t)].rules.empty()) entry |= 1;
        delta_[s * width_ + cl] = entry;
      }
    }
    nodes_.clear();
    nodes_.shrink_to_fit();
  }

  // Marks hit[rule] for every rule one of whose keywords occurs in text,
  // compared without regard to ASCII letter case. Long texts run as four
  // interleaved lanes: each byte's step waits on the previous one's load, so
  // independent lanes overlap those waits. A lane starts early by the longest
  // keyword less one byte, so no keyword across a lane border is missed.
  void Scan(std::string_view text, std::vector<char>& hit) const {
    constexpr std::size_t kLanes = 4;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n < 4096) {
      ScanLane(p, 0, n, 0, hit);
      return;
    }
    const std::size_t part = n / kLanes;
    std::size_t pos[kLanes], end[kLanes];
    std::uint32_t row[kLanes] = {0, 0, 0, 0};
    for (std::size_t l = 0; l < kLanes; ++l) {
      std::size_t from = l * part;
      pos[l] = from >= max_len_ ? from - (max_len_ - 1) : 0;
      if (l == 0) pos[l] = 0;
      end[l] = l + 1 == kLanes ? n : (l + 1) * part;
    }
    // Bytes before a lane's own part only warm its state: a keyword they end
    // lies wholly in the previous lane, which reports it.
    std::size_t shortest = end[0] - pos[0];
    for (std::size_t l = 1; l < kLanes; ++l) shortest = std::min(shortest, end[l] - pos[l]);
    const std::uint32_t* delta = delta_.data();
    for (std::size_t i = 0; i < shortest; ++i) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        std::uint32_t e = delta[row[l] + cls_[p[pos[l] + i]]];
        row[l] = e >> 1;
        if (e & 1) Mark(row[l], hit);
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) ScanLane(p, pos[l] + shortest, end[l], row[l], hit);
  }

 private:
  void ScanLane(const unsigned char* p, std::size_t from, std::size_t to, std::uint32_t row,
                std::vector<char>& hit) const {
    const std::uint32_t* delta = delta_.data();
    for (std::size_t i = from; i < to; ++i) {
      std::uint32_t e = delta[row + cls_[p[i]]];
      row = e >> 1;
      if (e & 1) Mark(row, hit);
    }
  }

  void Mark(std::uint32_t row, std::vector<char>& hit) const {
    for (std::uint32_t r : outputs_[row / width_]) hit[r] = 1;
  }

  struct Node {
    std::array<int, 256> next{};
    int fail = 0;
    std::vector<std::uint32_t> rules;
  };
  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::array<std::uint32_t, 256> cls_{};
  std::uint32_t width_ = 1;
  std::size_t max_len_ = 1;
  std::vector<std::uint32_t> delta_;
  std::vector<std::vector<std::uint32_t>> outputs_;
};

}  // namespace

struct SecretDetector::Index {
  KeywordIndex keywords;
  std::vector<std::uint32_t> always;  // rules without keywords
  // No keyword holds a space or a backslash.
  bool blind_to_view = true;
};

SecretDetector::SecretDetector() = default;

SecretDetector::~SecretDetector() = default;

std::size_t SecretDetector::RuleCount() const { return rules_.size(); }

namespace {

Result<std::vector<std::string>> StringArray(const toml::node_view<const toml::node>& node,
                                             std::string_view where) {
  std::vector<std::string> out;
  if (!node) return out;
  const toml::array* arr = node.as_array();
  if (arr == nullptr) return Fail(Errorf("classify: secret rules: {} is not an array", where));
  for (const toml::node& n : *arr) {
    auto s = n.value<std::string>();
    if (!s) return Fail(Errorf("classify: secret rules: {} holds a non-string", where));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::unique_ptr<RE2>> Compile(const std::string& pattern, std::string_view where) {
  auto re = std::make_unique<RE2>(pattern, ExpressionOptions());
  if (!re->ok()) {
    return Fail(Errorf("classify: secret rules: {}: regex does not compile: {}", where, re->error()));
  }
  return re;
}

Result<SecretDetector::Allowlist> ParseAllowlist(const toml::table& t, std::string_view where) {
  SecretDetector::Allowlist a;
  if (auto cond = t["condition"].value<std::string>()) {
    std::string c = Lower(*cond);
    if (c == "and" || c == "&&") {
      a.and_condition = true;
    } else if (c != "or" && c != "||" && !c.empty()) {
      return Fail(Errorf("classify: secret rules: {}: unknown condition {}", where, *cond));
    }
  }
  if (auto target = t["regexTarget"].value<std::string>()) {
    if (*target == "match") {
      a.target = Target::kMatch;
    } else if (*target == "line") {
      a.target = Target::kLine;
    } else if (*target != "secret" && !target->empty()) {
      return Fail(Errorf("classify: secret rules: {}: unknown regexTarget {}", where, *target));
    }
  }
  auto paths = StringArray(t["paths"], where);
  if (!paths) return Fail(paths.error());
  a.has_paths = !paths->empty();
  auto commits = StringArray(t["commits"], where);
  if (!commits) return Fail(commits.error());
  a.has_commits = !commits->empty();
  auto regexes = StringArray(t["regexes"], where);
  if (!regexes) return Fail(regexes.error());
  for (const std::string& p : *regexes) {
    auto re = Compile(p, where);
    if (!re) return Fail(re.error());
    a.regexes.push_back(std::move(*re));
  }
  auto stops = StringArray(t["stopwords"], where);
  if (!stops) return Fail(stops.error());
  for (const std::string& w : *stops) a.stopwords.push_back(Lower(w));
  auto targets = StringArray(t["targetRules"], where);
  if (!targets) return Fail(targets.error());
  a.target_rules = std::move(*targets);
  return a;
}

// The "allowlist" table and the "allowlists" array of tables of t.
Result<std::vector<SecretDetector::Allowlist>> AllowlistsOf(const toml::table& t, std::string_view where) {
  std::vector<SecretDetector::Allowlist> out;
  if (const toml::table* one = t["allowlist"].as_table()) {
    auto a = ParseAllowlist(*one, where);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  if (const toml::array* many = t["allowlists"].as_array()) {
    for (const toml::node& n : *many) {
      const toml::table* tt = n.as_table();
      if (tt == nullptr) return Fail(Errorf("classify: secret rules: {}: allowlists entry is not a table", where));
      auto a = ParseAllowlist(*tt, where);
      if (!a) return Fail(a.error());
      out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SecretDetector>> SecretDetector::Load(std::string_view text) {
  std::lock_guard lock(g_load_mu);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("classify: secret rules: parse: {} (line {}, column {})", e.description(),
                       e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return Fail(Errorf("classify: secret rules: parse: {}", e.what()));
  }

  std::unique_ptr<SecretDetector> d(new SecretDetector());
  auto global = AllowlistsOf(doc, "global allowlist");
  if (!global) return Fail(global.error());
  std::vector<Allowlist> targeted;
  for (Allowlist& a : *global) {
    (a.target_rules.empty() ? d->global_ : targeted).push_back(std::move(a));
  }

  const toml::array* rules = doc["rules"].as_array();
  if (rules == nullptr || rules->empty()) return Fail(Error("classify: secret rules: no rules"));
  auto index = std::make_unique<Index>();
  for (const toml::node& n : *rules) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return Fail(Error("classify: secret rules: a rule is not a table"));
    Rule r;
    auto id = (*t)["id"].value<std::string>();
    if (!id || id->empty()) return Fail(Error("classify: secret rules: a rule has no id"));
    r.id = *id;
    std::string where = fmt::format("rule {}", r.id);
    // A path condition needs a file path, which a scan never has: the rule
    // can never fire here.
    if ((*t)["path"]) continue;
    auto regex = (*t)["regex"].value<std::string>();
    if (!regex || regex->empty()) continue;
    auto re = Compile(*regex, where);
    if (!re) return Fail(re.error());
    r.re = std::move(*re);
    if (auto g = (*t)["secretGroup"].value<int64_t>()) {
      if (*g < 0 || *g > r.re->NumberOfCapturingGroups()) {
        return Fail(Errorf("classify: secret rules: {}: secretGroup {} out of range", where, *g));
      }
      r.secret_group = static_cast<int>(*g);
    }
    if (auto e = (*t)["entropy"].value<double>()) r.entropy = *e;
    auto keywords = StringArray((*t)["keywords"], where);
    if (!keywords) return Fail(keywords.error());
    for (const std::string& k : *keywords) {
      if (!k.empty()) r.keywords.push_back(Lower(k));
    }
    auto lists = AllowlistsOf(*t, where);
    if (!lists) return Fail(lists.error());
    r.allowlists = std::move(*lists);
    for (const Allowlist& g : targeted) {
      if (std::find(g.target_rules.begin(), g.target_rules.end(), r.id) == g.target_rules.end()) continue;
      // Copy the targeted list onto the rule (expressions recompiled: RE2 is
      // not copyable).
      Allowlist copy;
      copy.and_condition = g.and_condition;
      copy.target = g.target;
      copy.has_paths = g.has_paths;
      copy.has_commits = g.has_commits;
      copy.stopwords = g.stopwords;
      for (const auto& re2 : g.regexes) copy.regexes.push_back(std::make_unique<RE2>(re2->pattern(), re2->options()));
      r.allowlists.push_back(std::move(copy));
    }
    auto at = static_cast<std::uint32_t>(d->rules_.size());
    if (r.keywords.empty()) {
      index->always.push_back(at);
    } else {
      for (const std::string& k : r.keywords) {
        index->keywords.Add(k, at);
        if (k.find_first_of(" \\") != std::string::npos) index->blind_to_view = false;
      }
    }
    d->rules_.push_back(std::move(r));
  }
  index->keywords.Build();
  d->index_ = std::move(index);
  return d;
}

double ShannonEntropy(std::string_view s) {
  if (s.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : s) counts[c]++;
  double h = 0;
  const double n = static_cast<double>(s.size());
  for (std::size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

namespace {

// Line (from 1) and column (from 1) of byte offset pos, from the offsets of
// the line starts.
std::pair<int, int> LineColumn(const std::vector<std::size_t>& starts, std::size_t pos) {
  auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  std::size_t line = static_cast<std::size_t>(it - starts.begin());
  return {static_cast<int>(line), static_cast<int>(pos - starts[line - 1] + 1)};
}

std::string_view LineAround(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t a = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  a = a == std::string_view::npos ? 0 : a + 1;
  std::size_t b = text.find('\n', end);
  if (b == std::string_view::npos) b = text.size();
  return text.substr(a, b - a);
}

}  // namespace

std::vector<char> SecretDetector::KeywordHits(std::string_view text) const {
  std::vector<char> hit(rules_.size(), 0);
  index_->keywords.Scan(text, hit);
  for (std::uint32_t r : index_->always) hit[r] = 1;
  return hit;
}

bool SecretDetector::KeywordsBlindToQuoteView() const { return index_->blind_to_view; }

std::vector<DetectorFinding> SecretDetector::Detect(std::string_view text) const {
  if (text.empty()) return {};
  return Detect(text, KeywordHits(text));
}

std::vector<DetectorFinding> SecretDetector::Detect(std::string_view text, const std::vector<char>& hit) const {
  std::vector<DetectorFinding> out;
  if (text.empty() || hit.size() != rules_.size()) return out;

  std::vector<std::size_t> line_starts;
  std::vector<re2::StringPiece> groups;
  for (std::size_t ri = 0; ri < rules_.size(); ++ri) {
    if (!hit[ri]) continue;
    const Rule& rule = rules_[ri];
    const int ngroups = rule.re->NumberOfCapturingGroups();
    groups.resize(static_cast<std::size_t>(ngroups) + 1);
    std::size_t pos = 0;
    while (pos <= text.size()) {
      re2::StringPiece whole;
      // The bounds first (the DFA alone), then the groups over the match only.
      if (!rule.re->Match(text, pos, text.size(), RE2::UNANCHORED, &whole, 1)) break;
      std::size_t ms = static_cast<std::size_t>(whole.data() - text.data());
      std::size_t me = ms + whole.size();
      pos = me > ms ? me : me + 1;
      if (me == ms) continue;
      std::string_view secret(whole.data(), whole.size());
      if (ngroups > 0) {
        // Anchored at both ends of the found match, so the groups are those
        // of this match; the text around it keeps \b and lookbehind-free
        // assertions right because Match sees the whole text.
        if (rule.re->Match(text, ms, me, RE2::ANCHOR_BOTH, groups.data(), ngroups + 1)) {
          if (rule.secret_group > 0) {
            const auto& g = groups[static_cast<std::size_t>(rule.secret_group)];
            secret = std::string_view(g.data() == nullptr ? "" : g.data(), g.size());
          } else {
            // Without a chosen group the first group that took part is the secret.
            for (int gi = 1; gi <= ngroups; ++gi) {
              const auto& g = groups[static_cast<std::size_t>(gi)];
              if (g.data() != nullptr && !g.empty()) {
                secret = std::string_view(g.data(), g.size());
                break;
              }
            }
          }
        }
      }
      if (rule.entropy) {
        // The floor must be passed, not met.
        if (ShannonEntropy(secret) <= *rule.entropy) continue;
        // The set's generic rules are written for secrets with a digit in
        // them, which their expressions cannot require themselves.
        if (rule.id.starts_with("generic") &&
            std::none_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          continue;
        }
      }
      std::string_view match(whole.data(), whole.size());
      std::string_view line = LineAround(text, ms, me);
      bool allowed = false;
      for (const Allowlist& a : global_) {
        if (a.Allows(secret, match, line)) {
          allowed = true;
          break;
        }
      }
      for (const Allowlist& a : rule.allowlists) {
        if (allowed) break;
        allowed = a.Allows(secret, match, line);
      }
      if (allowed) continue;
      if (line_starts.empty()) {
        line_starts.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '\n') line_starts.push_back(i + 1);
        }
      }
      DetectorFinding f;
      f.rule_id = rule.id;
      f.match = std::string(match);
      f.secret = std::string(secret);
      std::tie(f.start_line, f.start_column) = LineColumn(line_starts, ms);
      std::tie(f.end_line, f.end_column) = LineColumn(line_starts, me - 1);
      out.push_back(std::move(f));
    }
  }
  return out;
}

Result<std::unique_ptr<SecretDetector>> NewDefaultDetector() { return SecretDetector::Load(EmbeddedSecretRules()); }

}  // namespace tovra::classify
