#include "cmd/tovra-hook/verdict_output.h"

#include "cmd/tovra-hook/sanitize.h"
#include "internal/textfmt/space.h"

namespace tovra::hook {

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

std::string BlockNoticeText(const hookwire::Verdict& v) {
  const std::string message = SanitizeUntrusted(v.message, 500);
  std::string out = "Tovra: " + (message.empty() ? std::string(kDefaultBlockSentence) : message) + "\n";
  if (!v.reasons.empty()) {
    const std::string reasons = SanitizeForPrompt(Join(v.reasons, ", "));
    if (!reasons.empty()) out += "Tovra: reasons: " + reasons + "\n";
  }
  return out;
}

void PrintBlockNotice(Io& io, const hookwire::Verdict& v) { io.WriteErr(BlockNoticeText(v)); }

int ApplyVerdict(const HookProcess& proc, const hookwire::Verdict& v) {
  if (!v.ShouldBlock()) return 0;
  PrintBlockNotice(*proc.io, v);
  proc.diag->Flush(*proc.io);
  return 2;
}

hookwire::Verdict AskRefusalVerdict(std::string_view cause, hookwire::Verdict v) {
  std::string c(textfmt::TrimSpace(cause));
  if (c.empty()) c = "broker did not hold";
  std::string message =
      "Tovra approval unavailable: " + c + ". Your organization requires approval for this action.";
  const std::string own = SanitizeForPrompt(textfmt::TrimSpace(v.message));
  if (!own.empty()) message += " " + own;
  v.decision = std::string(hookwire::kDecisionDeny);
  v.message = std::move(message);
  v.hold.reset();
  return v;
}

AskRefusal RefuseAsk(std::string_view platform, std::string_view cause, const hookwire::Verdict& v) {
  if (!v.ShouldAsk()) return {};
  const hookwire::Verdict refusal = AskRefusalVerdict(cause, v);
  return AskRefusal{PlatformDeny(platform, refusal), OriginalDeny(refusal), true};
}

}  // namespace tovra::hook
