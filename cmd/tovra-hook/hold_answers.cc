#include "cmd/tovra-hook/hold_answers.h"

#include "cmd/tovra-hook/sanitize.h"
#include "cmd/tovra-hook/verdict_output.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/textfmt/space.h"

namespace tovra::hook {

namespace {

constexpr std::string_view kCodexBlankReason =
    "Tovra: this action was blocked by your organization's security policy. Nothing was executed. Your security "
    "team can grant an exemption.";
constexpr std::string_view kNoChannel =
    "Blocked: approval requests from this workload are blocked because it has no working notification channel. "
    "An admin can choose one in the Tovra dashboard.";

std::string TrimTrailingLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void WriteDecision(json::Writer& w, std::string_view reason) {
  w.BeginObject();
  w.StringField("hookEventName", "PreToolUse");
  w.StringField("permissionDecision", "deny");
  w.StringField("permissionDecisionReason", reason, json::Omit::kEmpty);
  w.EndObject();
}

// Reads back hookSpecificOutput's decision and reason.
bool ReadsBackAsDeny(const std::string& text, bool need_reason) {
  auto doc = json::Parse(text);
  if (!doc) return false;
  std::string decision;
  std::string reason;
  json::Fields inner("claudePermissionDecision");
  inner.String("permissionDecision", &decision).String("permissionDecisionReason", &reason);
  json::Fields outer("output");
  outer.Object("hookSpecificOutput", &inner);
  if (!outer.Decode(doc->Root())) return false;
  if (decision != "deny") return false;
  return !need_reason || !reason.empty();
}

}  // namespace

HoldWait HoldFailed(std::string failure) {
  HoldWait w;
  w.failure = std::move(failure);
  return w;
}

HoldEmit OriginalDeny(const hookwire::Verdict& v) { return HoldEmit{"", BlockNoticeText(v), 2}; }

HoldEmit PlatformDeny(std::string_view platform, const hookwire::Verdict& v) {
  return platform == "codex" ? CodexDeny(v) : OriginalDeny(v);
}

HoldEmit CodexDeny(const hookwire::Verdict& v) {
  std::string reason = TrimTrailingLineFeeds(BlockNoticeText(v));
  if (textfmt::TrimSpace(reason).empty()) reason = std::string(kCodexBlankReason);
  json::Writer w;
  w.BeginObject();
  w.Key("hookSpecificOutput");
  WriteDecision(w, reason);
  w.EndObject();
  auto text = w.Finish();
  if (!text || !ReadsBackAsDeny(*text, true)) return OriginalDeny(v);
  return HoldEmit{*text + "\n", "", 0};
}

std::string HoldOutcomeSentence(std::int64_t wait_ms, const hookwire::ApprovalResult& res) {
  std::string sentence;
  if (res.outcome == hookwire::kOutcomeDenied) {
    if (res.reason == "no_approval_channel") {
      sentence = std::string(kNoChannel);
    } else if (res.reason.empty() || !res.decided_by.empty()) {
      std::string name = SanitizeHoldText(res.decided_by, 80);
      if (name.empty() && res.guidance) name = SanitizeHoldText(res.guidance->by, 80);
      sentence = "Denied by " + (name.empty() ? std::string("a reviewer") : name) + " via Tovra";
    } else {
      sentence = "Blocked by Tovra: " + SanitizeHoldText(res.reason, 200);
    }
  } else if (res.outcome == hookwire::kOutcomeExpired) {
    std::int64_t secs = (wait_ms + 500) / 1000;
    if (secs < 1) secs = 1;
    sentence = fmt::format("Approval timed out after {} s", secs);
  } else if (res.outcome == hookwire::kOutcomeCancelled) {
    std::string reason = SanitizeHoldText(res.reason, 200);
    sentence = "Approval cancelled: " + (reason.empty() ? std::string("no reason given") : reason);
  } else {
    return {};
  }
  if (res.guidance) {
    const std::string note = SanitizeHoldText(res.guidance->text, 500);
    if (!note.empty()) {
      std::string by = SanitizeHoldText(res.guidance->by, 80);
      if (by.empty()) by = "reviewer";
      sentence += ". Reviewer's note (" + by + "): \"" + note + "\"";
    }
  }
  return sentence;
}

HoldEmit HoldResponse(const hookwire::Hold& hold, std::int64_t wait_ms, const hookwire::Verdict& v,
                      const HoldWait& wait) {
  if (!wait.valid) return OriginalDeny(v);
  if (wait.res.ApprovedFor(hold)) return HoldEmit{};
  const std::string sentence = HoldOutcomeSentence(wait_ms, wait.res);
  if (sentence.empty()) return OriginalDeny(v);
  const std::string reason = sentence + "\n" + TrimTrailingLineFeeds(BlockNoticeText(v));
  json::Writer w;
  w.BeginObject();
  w.StringField("systemMessage", sentence);
  w.Key("hookSpecificOutput");
  WriteDecision(w, reason);
  w.EndObject();
  auto text = w.Finish();
  if (!text || !ReadsBackAsDeny(*text, false)) return OriginalDeny(v);
  return HoldEmit{*text + "\n", "", 0};
}

int WriteHoldEmit(Io& io, const HoldEmit& answer, const HoldEmit& fallback) {
  std::string text = answer.err;
  int code = answer.code;
  if (!answer.out.empty()) {
    if (!io.WriteOut(answer.out)) {
      text = fallback.err;
      code = fallback.code;
    }
  }
  if (!text.empty()) io.WriteErr(text);
  return code;
}

}  // namespace tovra::hook
