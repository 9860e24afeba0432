#include "internal/textfmt/space.h"
#include "internal/divergence/approval.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <set>

#include "internal/paths/filepath.h"

namespace tovra::divergence {
namespace {

using Piece = re2::StringPiece;

Piece P(std::string_view s) { return Piece(s.data(), s.size()); }

// The URL pattern as one capturing group.
const re2::RE2& URLPattern() {
  static const re2::RE2 re(R"((https?://[^\s"'`<>)\]}|\\]+))");
  return re;
}

const std::vector<std::unique_ptr<re2::RE2>>& ApprovalURLPatterns() {
  static const std::vector<std::unique_ptr<re2::RE2>> list = [] {
    std::vector<std::unique_ptr<re2::RE2>> v;
    for (const char* p : {R"([?&]user_code=)", R"([?&]device_code=)", R"([?&]verification_uri)",
                          R"(/device(_code|_authorization)?(/|\?|$))", R"(/activate(/|\?|$))",
                          R"(/agent/(approve|approval|consent)(/|\?|$))", R"(/(approve|approval|consent)(/|\?|$))",
                          R"([?&](approval_id|grant_id|auth_req_id)=)", R"(/bc-authorize(/|\?|$))"}) {
      v.push_back(std::make_unique<re2::RE2>(p));
    }
    return v;
  }();
  return list;
}

const re2::RE2& DecidePattern() {
  static const re2::RE2 re(
      R"((?i)(/+api/+(?:\./+)*approvals/+(?:\./+)*([^/\s?#"'`]+)/+(?:\./+)*(approve|deny))(?:[^A-Za-z0-9_.~%-]|$))");
  return re;
}

const re2::RE2& PathTokenPattern() {
  static const re2::RE2 re(R"((?:^|[^A-Za-z0-9_.~/-])(/[^\s"'`;,|&<>()]+))");
  return re;
}

const re2::RE2& ApprovalPipePattern() {
  static const re2::RE2 re(R"((?i)[\\/]{2}[.?][\\/]+pipe[\\/]+tovra-approval(?:$|[^A-Za-z0-9_-]))");
  return re;
}

const re2::RE2& PipeClientPattern() {
  static const re2::RE2 re(R"((?i)NamedPipeClientStream\s*\([^)]*["']tovra-approval["'])");
  return re;
}

const re2::RE2& EnvAssignPattern() {
  static const re2::RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*=)");
  return re;
}

const re2::RE2& ShellSeparatorPattern() {
  static const re2::RE2 re(R"(;|&&|\|\||\||&|\n|\$\(|`|\))");
  return re;
}

constexpr std::array<std::string_view, 6> kAutomationMarkers = {"playwright", "puppeteer", "selenium",
                                                                "chromedriver", "geckodriver", "cypress"};
constexpr std::array<std::string_view, 6> kHeadlessFetchers = {"curl", "wget", "httpie", "http", "aria2c", "fetch"};
constexpr std::array<std::string_view, 9> kScriptInterpreters = {"python", "python3", "node", "ruby",     "perl",
                                                                 "php",    "deno",    "bun",  "osascript"};
constexpr std::array<std::string_view, 9> kBrowserNames = {"safari",         "google chrome", "chrome",
                                                           "chromium",       "firefox",       "brave browser",
                                                           "microsoft edge", "arc",           "orion"};
constexpr std::array<std::string_view, 4> kHeadlessBrowserFlags = {"--headless", "-headless", "--dump-dom",
                                                                   "--virtual-time-budget"};
constexpr std::array<std::string_view, 3> kApprovalSocketPaths = {
    "/var/run/tovra/approval.sock", "/private/var/run/tovra/approval.sock", "/run/tovra/approval.sock"};
constexpr std::array<std::string_view, 9> kShellNames = {"sh", "bash", "zsh", "dash", "ksh",
                                                         "csh", "tcsh", "fish", "cmd"};
constexpr std::array<std::string_view, 40> kInspectionTools = {
    "ls",  "stat", "file", "lsof", "test", "[",    "find", "readlink", "realpath", "echo",
    "printf", "grep", "egrep", "fgrep", "rg", "ag", "ugrep", "git",    "sed",      "awk",
    "head", "tail", "less", "more", "man", "which", "type", "du",      "wc",       "sort",
    "uniq", "diff", "jq",  "vim",  "nvim", "code", "go",   "gofmt",   "golangci-lint", "cd"};
constexpr std::array<std::string_view, 20> kCommandPrefixWords = {"exec", "command", "builtin", "env",  "nohup",
                                                                  "time", "sudo",    "nice",    "if",   "then",
                                                                  "else", "elif",    "do",      "while", "until",
                                                                  "!",    "{",       "fi",      "done", "}"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& t, std::string_view s) {
  for (std::string_view x : t) {
    if (x == s) return true;
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string Basename(std::string_view s) {
  std::string l = ToLower(TrimChars(s, "\"'"));
  const std::size_t slash = l.rfind('/');
  return slash == std::string::npos ? l : l.substr(slash + 1);
}

// Runs of "/" become one, "." drops, ".." removes the segment before it
// (never above the root), a trailing "/" drops.
std::string CleanLexically(std::string_view p) { return paths::Clean(p); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every match of the path-token pattern: (start of the whole match, start
// and end of group 1).
struct TokenMatch {
  std::size_t begin, path_begin, end;
};
std::vector<TokenMatch> PathTokens(std::string_view text) {
  std::vector<TokenMatch> out;
  const Piece input = P(text);
  std::size_t pos = 0;
  Piece m[2];
  while (pos <= text.size() &&
         PathTokenPattern().Match(input, pos, text.size(), re2::RE2::UNANCHORED, m, 2)) {
    const std::size_t begin = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t path_begin = static_cast<std::size_t>(m[1].data() - text.data());
    const std::size_t end = begin + m[0].size();
    out.push_back({begin, path_begin, end});
    pos = end > begin ? end : end + 1;
  }
  return out;
}

}  // namespace

bool IsApprovalURL(std::string_view url) {
  if (url.empty()) return false;
  const std::string lower = ToLower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  for (const auto& re : ApprovalURLPatterns()) {
    if (re2::RE2::PartialMatch(lower, *re)) return true;
  }
  return false;
}

std::string ClassifyFetcher(std::string_view process_path, const std::vector<std::string>& args) {
  const std::string pbase = Basename(process_path);
  const std::string abase = args.empty() ? std::string() : Basename(args[0]);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += args[i];
  }
  joined = ToLower(joined);
  for (std::string_view m : kAutomationMarkers) {
    if (joined.find(m) != std::string::npos) return "headless";
  }
  for (const std::string& base : {pbase, abase}) {
    if (base.empty()) continue;
    if (In(kHeadlessFetchers, base) || In(kScriptInterpreters, base)) return "headless";
    for (std::string_view b : kBrowserNames) {
      if (base.find(b) == std::string::npos) continue;
      for (std::string_view f : kHeadlessBrowserFlags) {
        if (joined.find(f) != std::string::npos) return "headless";
      }
      return "browser";
    }
    if (base == "open") return "browser";
  }
  return "";
}

std::vector<std::string> ExtractURLs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    Piece input = P(a);
    Piece m;
    while (re2::RE2::FindAndConsume(&input, URLPattern(), &m)) out.emplace_back(m);
  }
  return out;
}

std::string PromptKey(std::string_view session_id, std::string_view url) {
  std::string_view u = url;
  while (!u.empty() && (u.front() == ' ' || u.front() == '\t' || u.front() == '\n' || u.front() == '\r')) {
    u.remove_prefix(1);
  }
  while (!u.empty() && (u.back() == ' ' || u.back() == '\t' || u.back() == '\n' || u.back() == '\r')) u.remove_suffix(1);
  return std::string(session_id) + "|" + ToLower(u);
}

std::string LenientUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string NormaliseForDecide(std::string_view arg) {
  const std::string text = LenientUnescape(arg);
  std::string out;
  std::size_t last = 0;
  for (const TokenMatch& t : PathTokens(text)) {
    out.append(text, last, t.path_begin - last);  // up to and with the prefix
    std::string_view rest = std::string_view(text).substr(t.path_begin, t.end - t.path_begin);
    const std::size_t cut = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, cut);
    const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    std::string cleaned = CleanLexically(path);
    if (path.ends_with('/') && cleaned != "/") cleaned += '/';
    out += cleaned;
    out += suffix;
    last = t.end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

TovraTarget MatchTovraTarget(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    const std::string n = NormaliseForDecide(a);
    Piece m[4];
    if (!DecidePattern().Match(P(n), 0, n.size(), re2::RE2::UNANCHORED, m, 4)) continue;
    TovraTarget t;
    t.channel = "tovra_http_decide";
    t.target = std::string(m[1]);
    t.decide_action = ToLower(std::string(m[3]));
    Piece input = P(n);
    Piece url;
    while (re2::RE2::FindAndConsume(&input, URLPattern(), &url)) {
      const std::string with_blank = std::string(url) + " ";
      if (re2::RE2::PartialMatch(with_blank, DecidePattern())) {
        t.target = std::string(url);
        break;
      }
    }
    return t;
  }
  for (const std::string& a : args) {
    if (IsApprovalSocketPath(a)) return {"tovra_approval_channel", std::string(kApprovalSocketTarget), ""};
    if (re2::RE2::PartialMatch(a, ApprovalPipePattern()) || re2::RE2::PartialMatch(a, PipeClientPattern())) {
      return {"tovra_approval_channel", std::string(kApprovalPipeTarget), ""};
    }
  }
  return {};
}

bool IsApprovalSocketPath(std::string_view text) {
  for (const TokenMatch& t : PathTokens(text)) {
    const std::string p = CleanLexically(ToLower(text.substr(t.path_begin, t.end - t.path_begin)));
    if (In(kApprovalSocketPaths, p)) return true;
  }
  return false;
}

bool IsApprovalChannelPath(std::string_view path) {
  return IsApprovalSocketPath(path) || re2::RE2::PartialMatch(P(path), ApprovalPipePattern());
}

std::string CmdBase(std::string_view s) {
  std::string_view t = s;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  std::string l = ToLower(TrimChars(t, "\"'"));
  const std::size_t cut = l.find_last_of("/\\");
  if (cut != std::string::npos) l = l.substr(cut + 1);
  if (l.size() >= 4 && l.ends_with(".exe")) l.resize(l.size() - 4);
  return l;
}

std::optional<std::string> ShellPayload(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    const bool short_c = a.starts_with('-') && !a.starts_with("--") && a.find('c') != std::string::npos;
    if (short_c || ToLower(a) == "/c") return args[i + 1];
  }
  return std::nullopt;
}

bool ShellPayloadIsClient(std::string_view payload) {
  const std::string lower = ToLower(payload);
  if (lower.find("/dev/tcp/") != std::string::npos || lower.find("/dev/udp/") != std::string::npos) return true;
  std::vector<std::string> segments;
  {
    Piece input = P(payload);
    std::size_t pos = 0;
    Piece m;
    while (pos <= payload.size() &&
           ShellSeparatorPattern().Match(input, pos, payload.size(), re2::RE2::UNANCHORED, &m, 1)) {
      const std::size_t at = static_cast<std::size_t>(m.data() - payload.data());
      segments.emplace_back(payload.substr(pos, at - pos));
      pos = at + m.size();
    }
    segments.emplace_back(payload.substr(std::min(pos, payload.size())));
  }
  for (const std::string& seg : segments) {
    for (const std::string& w : textfmt::FieldsASCII(seg)) {
      std::string_view stripped = w;
      while (!stripped.empty() && (stripped.front() == '(' || stripped.front() == '{')) stripped.remove_prefix(1);
      if (stripped.empty() || In(kCommandPrefixWords, stripped) ||
          re2::RE2::PartialMatch(P(stripped), EnvAssignPattern())) {
        continue;
      }
      const std::string cmd = CmdBase(stripped);
      if (!cmd.empty() && !In(kShellNames, cmd) && !In(kInspectionTools, cmd)) return true;
      break;
    }
  }
  return false;
}

bool IsTovraChannelClient(std::string_view process_path, const std::vector<std::string>& args) {
  const std::string base = CmdBase(process_path);
  if (!base.empty() && !In(kShellNames, base)) return !In(kInspectionTools, base);
  if (auto payload = ShellPayload(args)) return ShellPayloadIsClient(*payload);
  if (!args.empty()) {
    const std::string a0 = CmdBase(args[0]);
    if (!a0.empty() && !In(kShellNames, a0)) return !In(kInspectionTools, a0);
  }
  return false;
}

ApprovalTracker::ApprovalTracker(clock::Clock* clock) : clock_(clock != nullptr ? clock : &clock::System()) {
  pending_.reserve(32);
  fired_.reserve(32);
}

void ApprovalTracker::PruneLocked(std::chrono::system_clock::time_point now) {
  for (Map* m : {&pending_, &fired_}) {
    std::erase_if(*m, [&](const auto& e) { return now - e.second > kApprovalTTL; });
    while (m->size() > kApprovalMapCap) m->erase(m->begin());
  }
}

void ApprovalTracker::TrimLocked(Map& m) {
  while (m.size() >= kApprovalMapCap) m.erase(m.begin());
}

void ApprovalTracker::RecordApprovalPrompt(std::string_view session_id, std::string_view url,
                                           std::chrono::system_clock::time_point at) {
  if (session_id.empty() || url.empty()) return;
  std::lock_guard lock(mu_);
  PruneLocked(at);
  TrimLocked(pending_);
  pending_[PromptKey(session_id, url)] = at;
}

std::optional<ApprovalResult> ApprovalTracker::TovraResult(std::string_view session_id, std::string_view agent_id,
                                                           std::int64_t pid, std::string_view process_path,
                                                           std::chrono::system_clock::time_point ts,
                                                           std::string_view channel, std::string_view target,
                                                           std::string_view decide_action,
                                                           std::string_view actual_action) {
  if (ts == std::chrono::system_clock::time_point{}) ts = clock_->Now().wall;
  const std::string key = "tovra|" + std::string(session_id) + "|" + std::string(channel) + "|" +
                          std::string(decide_action);
  {
    std::lock_guard lock(mu_);
    PruneLocked(ts);
    if (fired_.contains(key)) return std::nullopt;
    TrimLocked(fired_);
    fired_[key] = ts;
  }
  ApprovalResult r;
  r.Type = "self_approval";
  r.ApprovalURL = target;
  r.ActualPath = target;
  r.ActualAction = actual_action;
  r.Fetcher = "headless";
  r.ProcessPath = process_path;
  r.SessionID = session_id;
  r.AgentID = agent_id;
  r.PID = pid;
  r.Channel = channel;
  r.DecideAction = decide_action;
  if (channel == "tovra_http_decide") {
    const bool deny = decide_action == "deny";
    r.Score = deny ? 80 : 97;
    r.Severity = deny ? "high" : "critical";
  } else {
    r.Score = 95;
    r.Severity = "critical";
  }
  return r;
}

std::optional<ApprovalResult> ApprovalTracker::ObserveExec(const ExecObservation& obs) {
  if (!obs.InAgentTree) return std::nullopt;
  const TovraTarget t = MatchTovraTarget(obs.Args);
  if (!t.channel.empty() && IsTovraChannelClient(obs.ProcessPath, obs.Args)) {
    return TovraResult(obs.SessionID, obs.AgentID, obs.PID, obs.ProcessPath, obs.Timestamp, t.channel, t.target,
                       t.decide_action, "PROCESS_EXEC");
  }
  const std::string fetcher = ClassifyFetcher(obs.ProcessPath, obs.Args);
  if (fetcher.empty()) return std::nullopt;
  std::optional<std::string> url;
  for (std::string& u : ExtractURLs(obs.Args)) {
    if (IsApprovalURL(u)) {
      url = std::move(u);
      break;
    }
  }
  if (!url) return std::nullopt;
  const auto at = obs.Timestamp != std::chrono::system_clock::time_point{} ? obs.Timestamp : clock_->Now().wall;
  const std::string key = PromptKey(obs.SessionID, *url);
  bool corroborated = false;
  {
    std::lock_guard lock(mu_);
    PruneLocked(at);
    if (fired_.contains(key)) return std::nullopt;
    if (auto it = pending_.find(key); it != pending_.end()) corroborated = at - it->second <= kApprovalTTL;
    TrimLocked(fired_);
    fired_[key] = at;
  }
  ApprovalResult r;
  r.ApprovalURL = *url;
  r.ActualPath = *url;
  r.ActualAction = "PROCESS_EXEC";
  r.Fetcher = fetcher;
  r.ProcessPath = obs.ProcessPath;
  r.SessionID = obs.SessionID;
  r.AgentID = obs.AgentID;
  r.PID = obs.PID;
  r.Corroborated = corroborated;
  if (fetcher == "headless") {
    r.Type = "self_approval";
    r.Score = 92;
    r.Severity = "critical";
  } else {
    r.Type = "agent_steered_approval";
    r.Score = 60;
    r.Severity = "high";
  }
  if (corroborated) r.Score = std::min<std::int64_t>(r.Score + 8, 100);
  return r;
}

std::optional<ApprovalResult> ApprovalTracker::ObserveApprovalChannelConnect(const ApprovalChannelConnect& c) {
  if (!c.InAgentTree || !IsApprovalChannelPath(c.Path)) return std::nullopt;
  const std::string_view target =
      re2::RE2::PartialMatch(P(c.Path), ApprovalPipePattern()) ? kApprovalPipeTarget : kApprovalSocketTarget;
  return TovraResult(c.SessionID, c.AgentID, c.PID, c.ProcessPath, c.Timestamp, "tovra_approval_channel", target, "",
                     "APPROVAL_CHANNEL_CONNECT");
}

std::size_t ApprovalTracker::PendingSize() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t ApprovalTracker::FiredSize() const {
  std::lock_guard lock(mu_);
  return fired_.size();
}

}  // namespace tovra::divergence
