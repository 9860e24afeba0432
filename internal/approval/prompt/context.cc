#include "internal/approval/prompt/context.h"

#include <algorithm>
#include <memory>

#include "internal/harness/registry.h"
#include "internal/json/document.h"

namespace tovra::approval::prompt {
namespace {

bool KnownShellTool(std::string_view t) {
  return t == "run_shell_command" || t == "Shell" || t == "exec_command" || t == "shell" || t == "local_shell";
}

bool SafeShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '=' || c == ':' || c == ',' || c == '@' || c == '%' || c == '+';
}

}  // namespace

std::string PromptShellQuote(std::string_view word) {
  if (!word.empty() && std::ranges::all_of(word, SafeShellChar)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ShellCommand ShellCommandOf(std::string_view tool_input) {
  ShellCommand out;
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return out;
  const json::Value obj = doc->Root();
  std::string used;
  for (std::string_view key : {"command", "cmd"}) {
    const auto v = obj.FindExact(key);
    if (!v) continue;
    if (v->IsString() && !v->String().empty()) {
      out.command = std::string(v->String());
    } else if (v->IsArray() && v->size() > 0 &&
               std::ranges::all_of(v->Elements(), [](const json::Value& e) { return e.IsString(); })) {
      for (const auto& e : v->Elements()) {
        if (!out.command.empty()) out.command += ' ';
        out.command += PromptShellQuote(e.String());
      }
    } else {
      continue;
    }
    used = key;
    out.found = true;
    break;
  }
  if (!out.found) return out;
  for (const auto& m : obj.Members()) {
    if (m.key != used) out.other_keys.emplace_back(m.key);
  }
  std::ranges::sort(out.other_keys);
  return out;
}

PromptContext ApprovalPromptContext(const hookwire::Event& evt, const cloud::EnforcementResult& res) {
  PromptContext c;
  c.agent_label = evt.platform.empty() ? "" : harness::PromptName(evt.platform);
  c.rule_title = res.rule_title;
  if (c.rule_title.empty() && !res.policy_name.empty() && res.policy_id != "policy-pack") c.rule_title = res.policy_name;
  c.matched_on = res.matched_on;
  c.needle_kind = res.needle_kind;
  c.needle_pattern = res.needle_pattern;
  c.hold_matched_on = res.hold_matched_on;
  c.agent_tier = evt.hook_tiered ? "verified" : "claimed";
  c.opaque = evt.shell_opaque;
  c.transcript_path = evt.transcript_path;
  if (const auto& sr = res.script_read) {
    if (sr->applied) {
      auto ctx = std::make_shared<ScriptReadContext>();
      ctx->rel_path = sr->rel_path;
      ctx->line = sr->line;
      ctx->masked_words = sr->masked_command;
      ctx->sha256_prefix = sr->sha256.size() >= 12 ? sr->sha256.substr(0, 12) : "";
      ctx->reason = sr->reason;
      ctx->applied = true;
      c.script_read = std::move(ctx);
    } else if (!sr->reason.empty() && sr->reason != "read") {
      auto ctx = std::make_shared<ScriptReadContext>();
      ctx->rel_path = sr->rel_path;
      ctx->reason = sr->reason;
      c.script_read = std::move(ctx);
    }
  }
  return c;
}

promptsummary::Input PromptInput(std::string_view consequence, const View& view) {
  const auto& req = view.req;
  const auto& di = req.digest_input;
  promptsummary::Input in;
  in.tool = di.tool;
  if (di.tool == "Bash") {
    in.command = std::string(consequence);
    in.is_shell = true;
  } else if (auto sc = ShellCommandOf(di.tool_input); sc.found) {
    in.command = std::move(sc.command);
    in.is_shell = true;
    in.other_keys = std::move(sc.other_keys);
    in.unknown_shell_tool = !KnownShellTool(di.tool);
  } else {
    in.command = std::string(consequence);
  }
  const auto& p = req.prompt;
  in.cwd = di.cwd;
  in.agent_label = p.agent_label;
  in.rule_id = di.rule_id;
  in.rule_title = p.rule_title;
  in.matched_on = p.matched_on;
  in.needle_kind = p.needle_kind;
  in.needle_pattern = p.needle_pattern;
  in.opaque = p.opaque;
  in.hold_matched_on = p.hold_matched_on;
  if (p.script_read) {
    auto sr = std::make_shared<promptsummary::ScriptReadInput>();
    sr->rel_path = p.script_read->rel_path;
    sr->line = p.script_read->line;
    sr->masked_words = p.script_read->masked_words;
    sr->sha256_prefix = p.script_read->sha256_prefix;
    sr->reason = p.script_read->reason;
    sr->applied = p.script_read->applied;
    in.script_read = std::move(sr);
  }
  return in;
}

}  // namespace tovra::approval::prompt
