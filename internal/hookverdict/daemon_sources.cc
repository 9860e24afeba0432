#include "internal/hookverdict/daemon_sources.h"

namespace tovra::hookverdict {

packwire::Event PackEventOf(const hookwire::Event& evt) {
  packwire::Event e;
  e.session_id = evt.session_id;
  e.tool_name = evt.tool_name;
  e.tool_input = evt.tool_input;
  e.canonical_paths = evt.canonical_paths;
  e.inferred_paths = evt.inferred_paths;
  e.declared_command = evt.declared_command;
  e.cwd = evt.cwd;
  e.home = evt.home;
  e.phase = evt.phase;
  e.user_prompt = evt.user_prompt;
  e.agent_text = evt.agent_text;
  e.pid = evt.parent_pid;
  e.command_words = evt.command_words;
  e.shell_opaque = evt.shell_opaque;
  e.command_words_status = evt.command_words_status;
  return e;
}

std::optional<PackAnswer> ActivePackSource::Evaluate(bool tenant_on, matcher::JudgeCapture* capture,
                                                     const hookwire::Event& evt) const {
  if (!holder_) return std::nullopt;
  packlife::PackEval r = holder_->Evaluate(PackEventOf(evt), tenant_on);
  if (!r.held) return std::nullopt;
  if (capture != nullptr) {
    // The words are the hook program's own reading; the daemon parses none.
    capture->words_parsed = false;
    capture->words = static_cast<std::int64_t>(evt.command_words.size());
    capture->words_status = evt.command_words_status.empty() ? "absent" : evt.command_words_status;
  }
  return PackAnswer{std::move(r.result), r.enforce, r.expired, std::move(r.digest)};
}

std::string ActivePackSource::HeldDigest() const { return holder_ ? holder_->HeldDigest() : std::string(); }

bool ActivePackSource::EnforceLive(std::chrono::system_clock::time_point now, bool tenant_on) const {
  if (!holder_) return false;
  const packlife::ActivePack::Held h = holder_->HeldState();
  if (!h.pack || !h.is_signed) return false;
  if (h.pack->not_after && now > *h.pack->not_after) return false;
  if (h.pack->mode == packwire::kModeEnforce && tenant_on) return true;
  for (const packwire::Rule& r : h.pack->rules) {
    if (r.Inherited() && r.mode == packwire::kModeEnforce) return true;
  }
  return false;
}

}  // namespace tovra::hookverdict
