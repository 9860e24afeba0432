#include "internal/hookverdict/daemon_sources.h"

#include <algorithm>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/hookverdict/declared_paths.h"

namespace tovra::hookverdict {

const drops::Reason& HookWordsMismatch() {
  static const drops::Reason r = drops::Analysis("hook_words", "hook_words_mismatch");
  return r;
}

packwire::Event PackEventOf(const hookwire::Event& evt, const DaemonWords& words, InferredPathsTally* inferred) {
  packwire::Event e;
  e.session_id = evt.session_id;
  e.tool_name = evt.tool_name;
  e.tool_input = evt.tool_input;
  e.canonical_paths = DeclaredPathsFor(evt);
  e.inferred_paths = InferredPathsFor(evt, inferred);
  e.declared_command = evt.declared_command;
  e.cwd = evt.cwd;
  e.home = evt.home;
  e.phase = evt.phase;
  e.user_prompt = evt.user_prompt;
  e.agent_text = evt.agent_text;
  e.pid = evt.parent_pid;
  e.command_words = words.words;
  e.shell_opaque = words.opaque;
  e.command_words_status = words.status;
  return e;
}

std::optional<PackAnswer> ActivePackSource::Evaluate(bool tenant_on, matcher::JudgeCapture* capture,
                                                     const hookwire::Event& evt) const {
  if (!holder_) return std::nullopt;
  if (!holder_->HeldState().pack) return std::nullopt;
  const DaemonWords words = DaemonWordsFor(evt);
  const std::string label = WordsLabel(words);
  if (tally_) tally_->Record(evt.platform, label);
  if (resolved_) resolved_->Record(words.accepted, words.mismatched, words.truncated);
  if (words.hook_mismatch) drops::Record(HookWordsMismatch(), "MCP_TOOL_CALL");
  if (capture != nullptr) {
    capture->words_parsed = words.parsed;
    capture->words = static_cast<std::int64_t>(std::count_if(
        words.words.begin(), words.words.end(), [](const hookwire::CommandWord& w) { return w.origin.empty(); }));
    capture->words_status = label;
  }
  const packwire::Event pe = PackEventOf(evt, words, inferred_.get());
  std::shared_ptr<void> read = script_ ? script_->StartRead(evt, words.parsed, words.words) : nullptr;
  packlife::PackEval r = holder_->Evaluate(pe, tenant_on);
  if (!r.held) return std::nullopt;
  std::optional<cloud::ScriptReadResult> sr = read ? script_->ApplyRead(read, evt) : std::nullopt;
  if (r.result.action != "allow") {
    if (words.parsed) {
      r.result.words_source = "daemon";
      r.result.hook_words_mismatch = words.hook_mismatch;
    }
    if (sr) r.result.script_read = std::make_shared<const cloud::ScriptReadResult>(std::move(*sr));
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
