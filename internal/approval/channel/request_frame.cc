#include "internal/approval/channel/request_frame.h"

#include "internal/approval/channel/consequence.h"
#include "internal/approval/prompt/context.h"
#include "internal/json/document.h"
#include "internal/promptsummary/field.h"

namespace tovra::approval::channel {

pipe::RequestFrame BuildRequestFrame(bool full, const View& v, prompt::PromptRuntime* prompts) {
  const DigestInput& d = v.req.digest_input;
  const std::string consequence = ApprovalConsequence(d.tool, d.tool_input);
  pipe::RequestFrame f;
  f.id = v.id;
  f.detail = promptsummary::Field(consequence, 2000).text;
  f.tool = promptsummary::Field(d.tool, 64).text;
  f.harness = promptsummary::Field(d.harness, 64).text;
  f.rule = d.rule_id;
  f.expires_at = v.expires_at;
  f.permission_mode = v.req.permission_mode;
  f.retry = v.mode == Mode::kRetry;
  std::string detail_cwd;
  if (prompts != nullptr) {
    const promptsummary::Summary s = prompts->PromptSummary(consequence, v);
    const promptsummary::Input in = prompt::PromptInput(consequence, v);
    const promptsummary::Presentation p = prompts->Presentation(v, s, in);
    f.summary = s.line;
    f.cwd = s.cwd;
    f.agent_label = s.agent;
    f.binary = s.binary;
    f.argv_head = s.command;
    f.more_commands = s.more_commands;
    f.opaque = s.opaque;
    f.rule_title = s.rule;
    f.rule_reason = s.reason;
    f.matched_on = s.match;
    f.allow_on_toast = s.exact && p.allow_on_toast;
    f.presentation = p.JSON();
    if (p.local && !promptsummary::Empty(&*p.local)) {
      f.local_context = pipe::LocalContextFrame{p.local->agent_says, p.local->you_asked, p.local->agent_reason};
    }
    detail_cwd = p.detail_cwd;
  } else {
    f.cwd = d.cwd;
  }
  if (v.issued_at != TimePoint{}) {
    f.issued_at = v.issued_at;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v.expires_at - v.issued_at).count();
    if (ms > 0) f.window_ms = ms;
  }
  if (full) {
    f.type = "request_full";
    if (json::Parse(d.tool_input)) f.tool_input = d.tool_input;
    f.challenge = v.challenge;
    f.detail_cwd = detail_cwd;
  }
  return f;
}

}  // namespace tovra::approval::channel
