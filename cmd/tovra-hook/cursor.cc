#include "cmd/tovra-hook/cursor.h"

#include <cmath>

#include "cmd/tovra-hook/attachments.h"
#include "cmd/tovra-hook/claude.h"
#include "cmd/tovra-hook/proc_facts.h"
#include "cmd/tovra-hook/salvage.h"
#include "cmd/tovra-hook/sanitize.h"
#include "cmd/tovra-hook/send.h"
#include "cmd/tovra-hook/unread_input.h"
#include "cmd/tovra-hook/verdict_output.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/paths/absolute.h"
#include "internal/textfmt/space.h"

namespace tovra::hook {

namespace {

struct CursorEdit {
  std::string old_string, new_string;
};

struct CursorEvent {
  std::string hook_event_name, conversation_id, generation_id, command, cwd, file_path, tool_name, tool_input,
      session_id, tool_use_id, tool_output, model, model_id, text, prompt, transcript_path, status, composer_mode,
      error_message, failure_type, result_json, mcp_server_name;
  std::vector<std::string> workspace_roots;
  std::optional<double> duration, duration_ms;
  std::int64_t input_tokens = 0, output_tokens = 0;
  bool is_interrupt = false;
  std::vector<CursorEdit> edits;
};

std::optional<CursorEvent> DecodeCursorEvent(std::string_view input) {
  auto doc = json::Parse(input);
  if (!doc) return std::nullopt;
  CursorEvent e;
  json::Fields f("cursorEvent");
  f.String("hook_event_name", &e.hook_event_name)
      .String("conversation_id", &e.conversation_id)
      .String("generation_id", &e.generation_id)
      .StringList("workspace_roots", &e.workspace_roots)
      .String("command", &e.command)
      .String("cwd", &e.cwd)
      .String("file_path", &e.file_path)
      .String("tool_name", &e.tool_name)
      .Raw("tool_input", &e.tool_input)
      .String("session_id", &e.session_id)
      .String("tool_use_id", &e.tool_use_id)
      .Raw("tool_output", &e.tool_output)
      .OptDouble("duration", &e.duration)
      .OptDouble("duration_ms", &e.duration_ms)
      .String("model", &e.model)
      .String("model_id", &e.model_id)
      .String("text", &e.text)
      .String("prompt", &e.prompt)
      .String("transcript_path", &e.transcript_path)
      .Int("input_tokens", &e.input_tokens)
      .Int("output_tokens", &e.output_tokens)
      .String("status", &e.status)
      .String("composer_mode", &e.composer_mode)
      .String("error_message", &e.error_message)
      .String("failure_type", &e.failure_type)
      .Bool("is_interrupt", &e.is_interrupt)
      .Raw("result_json", &e.result_json)
      .String("mcp_server_name", &e.mcp_server_name)
      .Custom("edits", [&e](const json::Value& v, const std::string& path) -> Status {
        if (v.IsNull()) {
          e.edits.clear();
          return {};
        }
        if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of edits"));
        std::vector<CursorEdit> edits;
        for (const json::Value& el : v.Elements()) {
          CursorEdit ed;
          json::Fields ef("cursorEdit");
          ef.String("old_string", &ed.old_string).String("new_string", &ed.new_string);
          if (auto st = ef.DecodeAt(el, path); !st) return st;
          edits.push_back(std::move(ed));
        }
        e.edits = std::move(edits);
        return {};
      });
  if (!f.Decode(doc->Root())) return std::nullopt;
  return e;
}

std::optional<std::string> ValidJSONOrNone(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return std::nullopt;
  return std::string(raw);
}

std::string NormalizeCursorTool(std::string_view name) { return name == "Shell" ? "Bash" : std::string(name); }

std::int64_t WholeNumber(double d) {
  if (std::isnan(d)) return 0;
  return static_cast<std::int64_t>(std::trunc(d));
}

void PathFacts(const HookProcess& proc, hookwire::Event& e, const std::string& tool, const std::string& input) {
  e.tool_input = input;
  auto [paths, command] = ExtractIntent(*proc.analysis, tool, input, e.cwd, e.home);
  e.canonical_paths = std::move(paths);
  e.declared_command = std::move(command);
  e.inferred_paths = InferPathsForEvent(*proc.analysis, e.declared_command, input, e.cwd, e.canonical_paths);
}

bool IsDecimalInteger(std::string_view s, std::int64_t* out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return false;
  std::int64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace

std::pair<std::string, std::int64_t> SplitGenerationID(std::string_view id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t i = id.find('-', start);
    if (i == std::string_view::npos) {
      parts.push_back(id.substr(start));
      break;
    }
    parts.push_back(id.substr(start, i - start));
    start = i + 1;
  }
  std::int64_t turn = 0;
  if (parts.size() >= 7 && IsDecimalInteger(parts[5], &turn)) {
    std::string gen;
    for (int k = 0; k < 5; ++k) {
      if (k > 0) gen.push_back('-');
      gen.append(parts[static_cast<std::size_t>(k)]);
    }
    return {gen, turn};
  }
  return {std::string(id), 0};
}

CursorToolOutput ParseCursorToolOutput(std::string_view raw) {
  CursorToolOutput out;
  if (raw.empty() || !json::Valid(raw)) return out;
  std::string text(raw);
  {
    auto doc = json::Parse(raw);
    if (doc && doc->Root().IsString()) {
      const std::string s(doc->Root().String());
      if (s.empty()) return out;
      if (!json::Valid(s)) {
        out.text = s;
        out.present = true;
        return out;
      }
      text = s;
    }
  }
  auto doc = json::Parse(text);
  if (doc) {
    std::string output;
    std::optional<std::int64_t> code;
    json::Fields f("cursorToolOutput");
    f.String("output", &output).OptInt("exitCode", &code);
    if (f.Decode(doc->Root()) && (!output.empty() || code)) {
      out.text = output;
      out.exit_code = code;
      out.present = true;
      return out;
    }
  }
  out.text = text;
  out.present = true;
  return out;
}

std::string McpToolName(std::string_view name) {
  const std::string t(textfmt::TrimSpace(name));
  if (t.empty()) return "MCP";
  if (t.starts_with("MCP:")) return t;
  return "MCP:" + t;
}

std::optional<std::string> UnwrapJSONString(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return std::nullopt;
  auto doc = json::Parse(raw);
  if (!doc) return std::nullopt;
  if (!doc->Root().IsString()) return std::string(raw);
  const std::string s(doc->Root().String());
  if (!s.empty() && json::Valid(s)) return s;
  return std::nullopt;
}

std::string McpResultText(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (doc && doc->Root().IsObject()) {
    auto content = doc->Root().Find("content");
    bool ok = !content || content->IsNull() || content->IsArray();
    std::string joined;
    bool any = false;
    if (ok && content && content->IsArray()) {
      for (const json::Value& item : content->Elements()) {
        std::string type, text;
        json::Fields f("mcpContent");
        f.String("type", &type).String("text", &text);
        if (!f.Decode(item)) {
          ok = false;
          break;
        }
        if (text.empty()) continue;
        if (any) joined.push_back('\n');
        joined.append(text);
        any = true;
      }
    }
    if (ok && any) return joined;
  }
  return std::string(raw);
}

std::vector<std::string> Canonicalize(const std::string& path, std::string_view cwd, std::string_view home) {
  if (path.empty()) return {};
  return {paths::MakeAbsolute(path, cwd, home)};
}

std::optional<hookwire::Event> CursorToHookEvent(const HookProcess& proc, std::string_view input,
                                                 std::string_view pid_scope) {
  auto in = DecodeCursorEvent(input);
  if (!in) return std::nullopt;
  hookwire::Event e;
  e.version = "1";
  e.platform = "cursor";
  e.decision = "allow";
  e.session_id = in->session_id.empty() ? in->conversation_id : in->session_id;
  e.parent_pid = ParentPid();
  e.self_pid = SelfPid();
  e.ts = std::chrono::system_clock::now();
  e.cwd = in->cwd;
  e.home = OsUserHome();
  e.pid_scope = std::string(pid_scope);
  e.tool_use_id = in->tool_use_id;
  e.model = in->model;
  e.model_id = in->model_id;
  e.transcript_path = in->transcript_path;
  e.input_tokens = in->input_tokens;
  e.output_tokens = in->output_tokens;
  auto [gen, turn] = SplitGenerationID(in->generation_id);
  e.generation_id = gen;
  e.turn_index = turn;
  if (!in->workspace_roots.empty()) e.project_dir = in->workspace_roots.front();
  e.user = CurrentUser();

  const std::string& name = in->hook_event_name;
  auto lifecycle = [&](std::string_view phase) {
    e.tool_name = "agent:Lifecycle:" + name;
    e.kind = "narrative";
    e.phase = std::string(phase);
    if (!in->status.empty()) e.decision = in->status;
  };
  auto tool_event = [&](std::string_view phase) {
    e.tool_name = NormalizeCursorTool(in->tool_name);
    e.phase = std::string(phase);
    if (auto ti = ValidJSONOrNone(in->tool_input)) PathFacts(proc, e, e.tool_name, *ti);
  };
  auto tool_result = [&] {
    if (in->duration) e.duration_ms = WholeNumber(*in->duration);
    auto out = ParseCursorToolOutput(in->tool_output);
    if (out.present) {
      e.tool_output = out.text;
      e.exit_code = out.exit_code;
    }
  };
  auto mcp = [&](std::string_view phase) {
    e.tool_name = McpToolName(in->tool_name);
    e.phase = std::string(phase);
    if (auto ti = UnwrapJSONString(in->tool_input)) PathFacts(proc, e, e.tool_name, *ti);
  };
  auto shell = [&](std::string_view phase) {
    e.tool_name = "Bash";
    e.phase = std::string(phase);
    e.declared_command = std::string(textfmt::TrimSpace(in->command));
    e.inferred_paths = InferPathsForEvent(*proc.analysis, e.declared_command, "", e.cwd, {});
  };

  if (name == "sessionStart") {
    lifecycle("pre");
  } else if (name == "sessionEnd" || name == "stop") {
    lifecycle("post");
  } else if (name == "preToolUse") {
    tool_event("pre");
  } else if (name == "postToolUse") {
    tool_event("post");
    tool_result();
  } else if (name == "postToolUseFailure") {
    tool_event("post");
    tool_result();
    e.decision = "failed";
    e.error_message = in->error_message;
    e.failure_type = in->failure_type;
    e.is_interrupt = in->is_interrupt;
  } else if (name == "beforeShellExecution") {
    shell("pre");
  } else if (name == "afterShellExecution") {
    shell("post");
  } else if (name == "beforeReadFile") {
    e.tool_name = "Read";
    e.canonical_paths = Canonicalize(in->file_path, e.cwd, e.home);
  } else if (name == "afterFileEdit") {
    e.tool_name = "Edit";
    e.phase = "post";
    e.canonical_paths = Canonicalize(in->file_path, e.cwd, e.home);
    if (!in->edits.empty()) {
      json::Writer w;
      w.BeginArray();
      for (const CursorEdit& ed : in->edits) {
        w.BeginObject();
        w.StringField("old_string", ed.old_string);
        w.StringField("new_string", ed.new_string);
        w.EndObject();
      }
      w.EndArray();
      if (auto t = w.Finish()) e.edit_diff = *t;
    }
  } else if (name == "beforeMCPExecution") {
    mcp("pre");
  } else if (name == "afterMCPExecution") {
    mcp("post");
    if (in->duration) e.duration_ms = WholeNumber(*in->duration);
    if (auto res = UnwrapJSONString(in->result_json)) {
      e.tool_output = McpResultText(*res);
      auto doc = json::Parse(*res);
      if (doc && doc->Root().IsObject()) {
        bool is_error = false;
        json::Fields f("mcpResult");
        f.Bool("isError", &is_error);
        if (f.Decode(doc->Root()) && is_error) e.decision = "failed";
      }
    }
  } else if (name == "beforeSubmitPrompt") {
    e.tool_name = "agent:UserPrompt";
    e.kind = "narrative";
    e.phase = "pre";
    e.user_prompt = CapNarrative(in->prompt);
  } else if (name == "afterAgentResponse") {
    e.tool_name = "agent:Response";
    e.kind = "narrative";
    e.phase = "post";
    e.agent_text = CapNarrative(in->text);
  } else if (name == "afterAgentThought") {
    e.tool_name = "agent:Thought";
    e.kind = "narrative";
    e.phase = "post";
    e.agent_text = CapNarrative(in->text);
    if (in->duration_ms) e.duration_ms = WholeNumber(*in->duration_ms);
  } else {
    return std::nullopt;
  }
  if (e.tool_name.empty()) return std::nullopt;
  return e;
}

hookwire::Verdict CursorRefuseAsk(const hookwire::Verdict& v) {
  if (!v.ShouldAsk()) return v;
  hookwire::Event none;
  return AskRefusalVerdict(AskRefusalCause("cursor", none, v), v);
}

std::string CursorUserMessage(const hookwire::Verdict& v) {
  const std::string message = SanitizeVerdictText(v.message, 500);
  std::string out = "Tovra: " + (message.empty() ? std::string(kDefaultBlockSentence) : message);
  if (!v.reasons.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < v.reasons.size(); ++i) {
      if (i > 0) joined.append(", ");
      joined.append(v.reasons[i]);
    }
    const std::string reasons = SanitizeVerdictText(joined, 200);
    if (!reasons.empty()) out += "\nTovra: reasons: " + reasons;
  }
  return out;
}

std::string CursorDenyFrame(const hookwire::Verdict& v) {
  json::Writer w;
  w.BeginObject();
  w.StringField("permission", "deny");
  w.StringField("user_message", CursorUserMessage(v), json::Omit::kEmpty);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return std::string(kCursorDenyFallback);
  auto doc = json::Parse(*text);
  std::string permission;
  json::Fields f("cursorDenyOutput");
  f.String("permission", &permission);
  if (!doc || !f.Decode(doc->Root()) || permission != "deny") return std::string(kCursorDenyFallback);
  return *text;
}

void ApplyCursorVerdict(const HookProcess& proc, const hookwire::Verdict& v) {
  if (!v.ShouldBlock()) return;
  PrintBlockNotice(*proc.io, v);
  (void)proc.io->WriteOut(CursorDenyFrame(v) + "\n");
}

int RunCursor(const HookProcess& proc, std::string_view socket) {
  StdinRead read = proc.io->ReadStdin(kStdinCap + 1, proc.policy.input_at);
  if (read.err) {
    proc.io->WriteErr(fmt::format("tovra-hook: cursor read stdin: {}\n", *read.err));
    return 0;
  }
  if (read.expired) {
    proc.io->WriteErr(
        fmt::format("tovra-hook: cursor read stdin: {}\n", InputDeadlineNote(proc.policy, read.bytes.size())));
  } else {
    DialEarly(proc, socket);
  }
  const bool cut = read.bytes.size() > kStdinCap;
  const std::string_view input = std::string_view(read.bytes).substr(0, std::min(read.bytes.size(), kStdinCap));
  std::optional<hookwire::Event> ev = CursorToHookEvent(proc, input, proc.pid_scope);
  if (!ev) {
    const bool salvage = cut || (!input.empty() && !json::Valid(input));
    if (salvage) ev = SalvageCursorEvent(proc, input, cut, proc.pid_scope);
  }
  if (read.expired && (ev || !json::Valid(input))) {
    // An input that never ended is answered by the unreachable policy, not
    // the daemon: refused where the policy governs the call, else let
    // through and recorded as unevaluated. One that cannot be read is taken
    // as a call that waits (any Cursor call could be a "before" event);
    // complete JSON that is no call is none.
    const bool waits = !ev || (ev->phase != "post" && ev->kind != "narrative");
    ApplyCursorVerdict(proc, UnreadInputVerdict(proc, waits, "cursor"));
    return 0;
  }
  if (!ev) return 0;
  const bool waits = ev->phase != "post" && ev->kind != "narrative";
  SendResult sent = Send(proc, socket, waits, *ev);
  if (sent.err) {
    proc.io->WriteErr(fmt::format("tovra-hook: cursor send: {}\n", *sent.err));
    if (!sent.verdict.ShouldBlock()) return 0;
  }
  if (!waits) return 0;
  ApplyCursorVerdict(proc, CursorRefuseAsk(sent.verdict));
  return 0;
}

}  // namespace tovra::hook
