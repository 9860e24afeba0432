#include "internal/promptsummary/present.h"
#include "internal/promptsummary/strings.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/crypto/canonical_sign.h"
#include "internal/json/writer.h"
#include "internal/promptsummary/analyse.h"
#include "internal/promptsummary/field.h"
#include "internal/promptsummary/punycode.h"
#include "internal/promptsummary/text.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/utf8.h"

namespace tovra::promptsummary {
namespace {

std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const auto s = p.find('/', from);
    parts.emplace_back(p.substr(from, s == std::string_view::npos ? std::string_view::npos : s - from));
    if (s == std::string_view::npos) break;
    from = s + 1;
  }
  return parts;
}

std::string CleanAbs(std::string_view p) {
  if (!p.starts_with("/")) return std::string(p);
  std::vector<std::string> out;
  for (auto& part : SplitSlash(p)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return "/" + Join(out, "/");
}

std::string LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

bool IsEditTool(std::string_view t) { return t == "Write" || t == "Edit" || t == "MultiEdit" || t == "NotebookEdit"; }
bool IsReadTool(std::string_view t) { return t == "Read" || t == "Glob" || t == "Grep"; }

std::string_view ServerName(std::string_view server) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"github", "GitHub"}, {"gitlab", "GitLab"}, {"slack", "Slack"},   {"linear", "Linear"},
      {"notion", "Notion"}, {"jira", "Jira"},     {"atlassian", "Atlassian"}, {"figma", "Figma"},
      {"sentry", "Sentry"}, {"stripe", "Stripe"}, {"postgres", "Postgres"}, {"filesystem", "Filesystem"}};
  const std::string lower = textfmt::LowerUnicode(server);
  for (const auto& [k, v] : table) {
    if (k == lower) return v;
  }
  return server;
}

std::string_view Phrase(std::string_view code) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"eval_dynamic", "eval of text built at run time"},
      {"dynamic_command_word", "a command name built at run time"},
      {"pipe_to_interpreter", "a pipe into an interpreter"},
      {"dash_c_dynamic", "a shell -c script built at run time"},
      {"interpreter_inline", "an inline interpreter script"},
      {"exec_forwarder", "a command that runs another command"},
      {"shell_dialect", "shell syntax Tovra does not read"},
      {"alias_defined", "an alias definition"},
      {"base64_pipe", "a base64 payload"},
      {"heredoc_to_interpreter", "a heredoc fed to an interpreter"},
      {"procsub_exec", "process substitution"},
      {"parse_failed", "syntax Tovra can't parse"},
      {"cap", "more than Tovra reads"}};
  for (const auto& [k, v] : table) {
    if (k == code) return v;
  }
  return "a construct Tovra can't read";
}

bool IsCommandNeedleKind(std::string_view k) {
  return k.empty() || k == "exec_binary" || k == "arg_contains" || k == "command_contains" ||
         k == "exec_argv_contains";
}

std::string DynArgSentence(const std::vector<std::string>& progs) {
  if (progs.empty()) return "";
  if (progs.size() == 1) return Field("An argument to " + progs[0] + " is a variable Tovra cannot read.", 160).text;
  return Field("Arguments to " + JoinAnd(progs) + " are variables Tovra cannot read.", 160).text;
}

std::string Deadline(std::chrono::system_clock::time_point t, std::optional<std::chrono::seconds> offset) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  if (offset) {
    const std::time_t shifted = static_cast<std::time_t>(secs + offset->count());
    gmtime_r(&shifted, &tm);
  } else {
    const std::time_t raw = static_cast<std::time_t>(secs);
    localtime_r(&raw, &tm);
  }
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

void WriteStep(json::Writer& w, const PresentStep& s) {
  using json::Omit;
  w.BeginObject();
  w.StringField("text", s.text);
  w.StringField("program", s.program, Omit::kEmpty);
  w.BoolField("args_cut", s.args_cut, Omit::kEmpty);
  w.StringField("origin", s.origin, Omit::kEmpty);
  w.StringField("via", s.via, Omit::kEmpty);
  if (!s.writes.empty()) {
    w.Key("writes");
    w.BeginArray();
    for (const auto& x : s.writes) w.String(x);
    w.EndArray();
  }
  w.StringField("reads", s.reads, Omit::kEmpty);
  if (!s.heredoc.empty()) {
    w.Key("heredoc");
    w.BeginArray();
    for (const auto& x : s.heredoc) w.String(x);
    w.EndArray();
  }
  w.IntField("heredoc_more", s.heredoc_more, Omit::kEmpty);
  w.IntField("count", s.count, Omit::kEmpty);
  w.IntField("gap_before", s.gap_before, Omit::kEmpty);
  if (s.span) {
    w.Key("span");
    w.BeginArray();
    w.Int((*s.span)[0]);
    w.Int((*s.span)[1]);
    w.EndArray();
  }
  w.EndObject();
}

void WriteEnrich(json::Writer& w, const PresentEnrich& e) {
  using json::Omit;
  w.BeginObject();
  w.IntField("v", e.v);
  w.StringField("kind", e.kind);
  if (!e.steps.empty()) {
    w.Key("steps");
    w.BeginArray();
    for (const auto& s : e.steps) WriteStep(w, s);
    w.EndArray();
  }
  w.IntField("steps_more", e.steps_more, Omit::kEmpty);
  w.StringField("why_plain", e.why_plain, Omit::kEmpty);
  w.StringField("not_shown", e.not_shown, Omit::kEmpty);
  w.StringField("tool_label", e.tool_label, Omit::kEmpty);
  if (!e.fields.empty()) {
    w.Key("fields");
    w.BeginArray();
    for (const auto& f : e.fields) {
      w.BeginObject();
      w.StringField("key", f.key);
      w.StringField("value", f.value);
      w.BoolField("nested", f.nested, Omit::kEmpty);
      w.BoolField("cut", f.cut, Omit::kEmpty);
      w.EndObject();
    }
    w.EndArray();
  }
  w.IntField("fields_more", e.fields_more, Omit::kEmpty);
  w.EndObject();
}

}  // namespace

std::string HomeTilde(std::string_view path, std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

std::string ShortenWhere(std::string_view path) {
  if (CountRunes(path) <= 40) return std::string(path);
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto parts = SplitSlash(p);
  if (parts.size() > 2) {
    const std::string cand = parts[0] + "/\u2026/" + parts[parts.size() - 2] + "/" + parts.back();
    if (CountRunes(cand) < CountRunes(path)) return cand;
  }
  return std::string(path);
}

std::string TargetDisplay(std::string_view target, std::string_view cwd) {
  const std::string t = CleanAbs(target), c = CleanAbs(cwd);
  if (c.empty()) return t;
  if (t.starts_with(c + "/")) return t.substr(c.size() + 1);
  return t;
}

std::string ShortTarget(std::string_view target, std::string_view cwd) {
  const std::string t = CleanAbs(target), c = CleanAbs(cwd);
  if (!c.empty() && t.starts_with(c + "/")) return LastElement(t);
  if (std::ranges::count(t, '/') < 3) return t;
  const auto parts = SplitSlash(t);
  return parts[0] + "/\u2026/" + parts[parts.size() - 2] + "/" + parts.back();
}

std::string HostOf(std::string_view t) {
  if (const auto p = t.find("://"); p != std::string_view::npos) t = t.substr(p + 3);
  if (const auto p = t.find_first_of("/?#"); p != std::string_view::npos) t = t.substr(0, p);
  if (const auto p = t.rfind('@'); p != std::string_view::npos) t = t.substr(p + 1);
  if (const auto p = t.rfind(':'); p != std::string_view::npos && t.find(']', p) == std::string_view::npos)
    t = t.substr(0, p);
  return textfmt::LowerUnicode(t);
}

std::string DisplayHost(std::string_view host) {
  std::string h = TrimBlank(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return "";
  if (std::ranges::all_of(h, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return h;
  if (auto a = HostToASCII(h)) return *a;
  // A look-alike host must not pass as the real one: what cannot be
  // converted is shown as code points.
  std::string out;
  std::string_view rest = h;
  while (!rest.empty()) {
    const auto d = textfmt::DecodeRune(rest);
    if (d.valid && d.rune < 0x80) {
      out.push_back(static_cast<char>(d.rune));
    } else if (d.valid) {
      out += fmt::format("<U+{:04X}>", static_cast<unsigned>(d.rune));
    } else {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(rest[0]));
    }
    rest.remove_prefix(d.size);
  }
  return out;
}

std::string OpaquePhrase(const std::vector<std::string>& codes) {
  std::vector<std::string> phrases;
  for (const auto& c : codes) {
    std::string p(Phrase(c));
    if (std::ranges::find(phrases, p) == phrases.end()) phrases.push_back(std::move(p));
  }
  if (phrases.empty()) return "a construct Tovra can't read";
  return Join(phrases, ", ");
}

std::string GroupKey(std::string_view salt, std::string_view harness, std::string_view session) {
  std::string buf(salt);
  buf += harness;
  buf.push_back('\0');
  buf += session;
  return "g-" + crypto::SHA256Hex(buf).substr(0, 12);
}

int ClassifyCase(const Summary& s, const PresentInput& in) {
  if (in.tool.starts_with("mcp__")) return 8;
  if (in.is_shell) {
    if (!s.opaque.empty() || s.program_dynamic) return 2;
    if (s.more_commands > 0) return 1;
    return s.command_whole ? 0 : 3;
  }
  if (in.needle_kind == "url_host_suffix" || in.needle_kind == "net_host_suffix" || in.tool == "WebFetch" ||
      in.tool == "WebSearch")
    return 7;
  if (IsEditTool(in.tool)) return 4;
  if (IsReadTool(in.tool)) return 5;
  return 6;
}

Presentation Present(const Summary& s, const PresentInput& in) {
  const Masker& m = OrDefault(in.masker);
  Presentation p;
  bool toast = s.exact;
  // Agent forms.
  const std::string label = Field(in.agent_label, 60).text;
  if (TrimBlank(label).empty()) {
    p.agent = {"An unidentified agent", "an unidentified agent", "Unidentified agent", "unidentified", ""};
  } else if (in.agent_tier == "verified") {
    p.agent = {label, label, label, "verified", ""};
  } else {
    p.agent = {"An agent identifying as " + label, "an agent identifying as " + label, label + " (unverified)",
               "claimed", ""};
  }
  p.agent.harness = Field(in.harness, 64).text;
  p.detail_cwd = Field(HomeTilde(in.cwd, in.home), 1024).text;
  p.where = ShortenWhere(p.detail_cwd);
  const bool where_short = p.where != p.detail_cwd;
  const int kase = ClassifyCase(s, in);
  const std::string prog = !s.resolved.empty() ? s.resolved : !s.program.empty() ? s.program : s.binary;
  const std::string& display = p.agent.display;
  std::string title, verb, object;
  switch (kase) {
    case 4:
    case 5: {
      const auto target = Field(m.Command(HomeTilde(in.target, in.home)), 160);
      if (target.changed || target.cut) toast = false;
      if (kase == 5 && !in.target_only) toast = false;
      p.command.text = TargetDisplay(target.text, p.detail_cwd);
      const std::string shown = ShortTarget(target.text, p.detail_cwd);
      if (kase == 5) {
        title = fmt::format("{} wants to read {}", display, shown);
        verb = "read";
      } else if (in.tool == "Write") {
        title = fmt::format("{} wants to write {}", display, shown);
        verb = "write";
      } else {
        title = fmt::format("{} wants to edit {}", display, shown);
        verb = "edit";
      }
      object = target.text;
      break;
    }
    case 6: {
      p.command.text = s.command;
      std::string tool = Field(in.tool, 64).text;
      title = fmt::format("{} wants to use {}", display, tool.empty() ? "an unnamed tool" : tool);
      verb = "use";
      object = tool;
      break;
    }
    case 7: {
      std::string host = DisplayHost(in.request_host);
      if (host.empty() && in.tool != "WebSearch") host = DisplayHost(HostOf(in.target));
      host = Field(host, 120).text;
      if (in.tool == "WebSearch") {
        title = display + " wants to search the web";
        verb = "search the web for";
      } else {
        title = fmt::format("{} wants to connect to {}", display, host.empty() ? "an unknown host" : host);
        verb = "connect to";
      }
      p.command.text = s.command;
      if (!in.target.empty()) {
        const auto t = Field(m.Command(in.target), 160);
        if (t.changed || t.cut) toast = false;
        p.command.text = t.text;
      }
      if (!in.is_shell && !in.target_only) toast = false;
      object = !p.command.text.empty() ? p.command.text : host;
      break;
    }
    case 8: {
      const auto [server_raw, tool_raw] = McpParts(in.tool);
      const std::string server = Field(server_raw, 64).text, tool = Field(tool_raw, 64).text;
      title = fmt::format("{} wants to use {} \u203A {}", display, ServerName(server), tool);
      p.command.text = server + " \u203A " + tool;
      verb = "use";
      object = p.command.text;
      break;
    }
    default: {
      p.command.text = s.command;
      verb = "run";
      object = s.command;
      if (kase == 2) {
        title = display + " wants to run a command Tovra can't fully read";
      } else if (!prog.empty()) {
        std::string head = kase == 1 ? fmt::format("{} wants to run {} commands, starting with ", display,
                                                   s.more_commands + 1)
                                     : display + " wants to run ";
        title = head + ShortProgram(prog, 80 - static_cast<std::int64_t>(CountRunes(head)));
      } else {
        title = display + " wants to run a command";
      }
      break;
    }
  }
  if (in.retry && title.starts_with(display + " wants to "))
    title = display + " tried to " + title.substr(display.size() + std::string_view(" wants to ").size());
  if (kase == 4 || kase == 6 || kase == 8) toast = false;
  const auto capped = CapRunes(title, 80);
  p.title = capped.text;
  if (capped.cut) toast = false;
  std::string needle;
  if (!in.needle_pattern.empty() && in.needle_kind != "tool") needle = Field(m.Command(in.needle_pattern), 64).text;
  const bool command_needle = !needle.empty() && IsCommandNeedleKind(in.needle_kind);
  if (command_needle) {
    if (const auto sp = RuneSpanFold(p.command.text, needle))
      p.command.span = std::array<std::int64_t, 2>{static_cast<std::int64_t>(sp->start), static_cast<std::int64_t>(sp->end)};
  }
  const std::string rule_title = TrimBlank(in.rule_title);
  const std::string base = "Rule: " + Field(rule_title.empty() ? HumaniseRuleID(in.rule_id) : rule_title, 120).text;
  if (!needle.empty()) {
    std::string prefix = "Matched \u201C";
    if (in.needle_kind == "exec_binary") prefix = "Program \u201C";
    if (in.needle_kind == "path_prefix") prefix = "Path under \u201C";
    if (in.needle_kind == "path_suffix") prefix = "Path ending \u201C";
    if (in.needle_kind == "net_host_suffix" || in.needle_kind == "url_host_suffix") prefix = "Host \u201C";
    p.why = prefix + needle + "\u201D \u00B7 " + base;
  } else {
    p.why = base;
  }
  if (kase == 2) {
    std::vector<std::string> codes = s.opaque;
    if (codes.empty() && s.program_dynamic) codes = {"dynamic_command_word"};
    p.not_shown = "Contains " + OpaquePhrase(codes) + ". Review the full command before allowing.";
  } else if (!command_needle || p.command.span) {
    if (kase == 1) {
      p.not_shown = fmt::format("{} more {} not shown. Review before allowing.", s.more_commands,
                                s.more_commands == 1 ? "command" : "commands");
    } else if (kase == 3) {
      p.not_shown = "The command is longer than shown. Review the full command before allowing.";
    } else if (kase == 4) {
      p.not_shown = "Review the change before allowing.";
    } else if (kase == 8) {
      p.not_shown = "Review the tool input before allowing.";
    }
  } else if (kase != 7) {
    p.not_shown = "Matched \u201C" + needle + "\u201D further in the command, past what's shown. Review before allowing.";
    toast = false;
  }
  if (p.not_shown.empty() && !in.other_keys.empty())
    p.not_shown = "Also sends: " + Field(Join(in.other_keys, ", "), 160).text + ". Review before allowing.";
  p.hold_reason_class = s.hold_reason_class;
  if (s.hold_reason_class == kHoldEscalationOnly) {
    p.hold_reason =
        "Tovra is asking because it could not determine what this command runs. No rule matched this command "
        "literally.";
    if (const auto dyn = DynArgSentence(s.dyn_arg_programs); !dyn.empty()) p.hold_reason += " " + dyn;
  }
  p.script_file = s.script_file;
  if (!p.script_file.empty() && !p.script_file.starts_with("contents not read: ")) toast = false;
  if (in.retry)
    p.retry_note = fmt::format("Tovra blocked this. Allow lets {} try once more, then ask it to retry.",
                               p.agent.display_mid);
  p.lines.push_back(p.command.text);
  if (!p.not_shown.empty()) p.lines.push_back(p.not_shown);
  if (!p.hold_reason.empty()) p.lines.push_back(p.hold_reason);
  if (!p.script_file.empty()) p.lines.push_back(p.script_file);
  p.lines.push_back(p.why);
  if (!p.retry_note.empty()) p.lines.push_back(p.retry_note);
  if (where_short) toast = false;
  std::string auth = "allow " + p.agent.display_mid + " to " + verb + " " + object;
  const std::string place = s.relative_operand ? p.detail_cwd : p.where;
  if (!place.empty()) auth += " in " + place;
  const auto auth_capped = CapRunes(auth, 400);
  p.auth_reason = auth_capped.text;
  if (auth_capped.cut) toast = false;
  if (in.expires_at) p.deadline = Deadline(*in.expires_at, in.loc_offset);
  if (in.retry) {
    p.urgency = "normal";
  } else {
    const bool high = kase == 2 || p.agent.tier == "unidentified" || (in.hold && prog.find('/') != std::string::npos);
    p.urgency = high ? "high" : "normal";
  }
  p.relevance = in.retry ? 0.45 : 0.9;
  p.group.key = GroupKey(in.group_salt, in.harness, in.session);
  p.group.label = p.agent.label;
  if (!p.detail_cwd.empty()) {
    const std::string last = LastElement(p.detail_cwd);
    if (last != "." && last != "/") p.group.label += " \u00B7 " + last;
  }
  if (in.is_shell) {
    p.enrich = EnrichShell(in.command, s.opaque, command_needle ? needle : "", m);
  } else if (!in.tool_input.empty()) {
    p.enrich = EnrichTool(in.tool, in.tool_input, m);
  }
  p.allow_on_toast = toast && Page1ShowsAll(p.enrich ? &*p.enrich : nullptr, s.command);
  if (p.enrich && !p.allow_on_toast) {
    const std::string review = p.enrich->kind == "tool" ? "Review the full input before allowing."
                                                          : "Review the full command before allowing.";
    p.enrich->not_shown = TrimBlank(p.enrich->not_shown + " " + review);
  }
  return p;
}

std::string Presentation::JSON() const {
  using json::Omit;
  json::Writer w;
  w.BeginObject();
  w.IntField("pv", pv);
  w.StringField("title", title);
  w.Key("agent");
  w.BeginObject();
  w.StringField("display", agent.display);
  w.StringField("display_mid", agent.display_mid);
  w.StringField("label", agent.label);
  w.StringField("tier", agent.tier);
  w.StringField("harness", agent.harness, Omit::kEmpty);
  w.EndObject();
  w.Key("command");
  w.BeginObject();
  w.StringField("text", command.text);
  if (command.span) {
    w.Key("span");
    w.BeginArray();
    w.Int((*command.span)[0]);
    w.Int((*command.span)[1]);
    w.EndArray();
  }
  w.StringField("more", command.more);
  w.EndObject();
  w.StringField("why", why);
  w.StringField("where", where);
  w.StringField("not_shown", not_shown);
  w.Key("lines");
  w.BeginArray();
  for (const auto& l : lines) w.String(l);
  w.EndArray();
  w.StringField("deadline", deadline);
  w.StringField("auth_reason", auth_reason);
  w.StringField("redacted", redacted);
  w.StringField("retry_note", retry_note);
  w.StringField("urgency", urgency);
  w.DoubleField("relevance", relevance);
  w.Key("group");
  w.BeginObject();
  w.StringField("key", group.key);
  w.StringField("label", group.label);
  w.EndObject();
  w.StringField("hold_reason_class", hold_reason_class, Omit::kEmpty);
  w.StringField("hold_reason", hold_reason, Omit::kEmpty);
  w.StringField("script_file", script_file, Omit::kEmpty);
  if (enrich) {
    w.Key("enrich");
    WriteEnrich(w, *enrich);
  }
  w.EndObject();
  return w.Text();
}

}  // namespace tovra::promptsummary
