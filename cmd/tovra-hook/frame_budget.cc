#include "cmd/tovra-hook/frame_budget.h"

#include <algorithm>

#include "pkg/hookwire/bound.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hook {

namespace {

void DropCommandWords(hookwire::Event& e) {
  e.command_words.clear();
  e.resolved_programs.clear();
  e.resolved_programs_truncated = false;
  e.command_words_status = "capped";
  if (std::find(e.shell_opaque.begin(), e.shell_opaque.end(), "cap") == e.shell_opaque.end()) {
    e.shell_opaque.push_back("cap");
  }
}

}  // namespace

Result<std::string> EncodeWithinFrame(hookwire::Event& event) {
  auto enc = hookwire::MarshalEvent(event);
  if (!enc) return Fail(Wrap(enc.error(), "marshal"));
  if (enc->size() > hookwire::kEventFrameLimit && !event.command_words.empty()) {
    DropCommandWords(event);
    enc = hookwire::MarshalEvent(event);
    if (!enc) return Fail(Wrap(enc.error(), "remarshal"));
  }
  if (enc->size() > hookwire::kEventFrameLimit) {
    const std::int64_t without = static_cast<std::int64_t>(enc->size()) - static_cast<std::int64_t>(event.tool_input.size());
    const std::int64_t budget =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(hookwire::kEventFrameLimit) - kToolInputBudgetRoom - without);
    auto bounded = hookwire::BoundToolInput(event.tool_input, budget);
    event.tool_input = std::move(bounded.input);
    for (auto& k : bounded.shortened) event.truncated.push_back(std::move(k));
    for (auto& k : bounded.replaced) event.truncated.push_back(std::move(k));
    enc = hookwire::MarshalEvent(event);
    if (!enc) return Fail(Wrap(enc.error(), "remarshal"));
  }
  if (enc->size() > hookwire::kEventFrameLimit) {
    event.tool_input = hookwire::DroppedToolInput();
    event.truncated.push_back("(tool_input dropped: envelope over cap without it)");
    enc = hookwire::MarshalEvent(event);
    if (!enc) return Fail(Errorf("frame too large: {} bytes", 0));
    if (enc->size() > hookwire::kEventFrameLimit) return Fail(Errorf("frame too large: {} bytes", enc->size()));
  }
  return enc;
}

}  // namespace tovra::hook
