// The approval runtime's prompt side: the summary, the presentation and the
// local context of one held request, with the daemon's masker, the install's
// group salt and the user's home.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/approval/broker.h"
#include "internal/argvmask/masker.h"
#include "internal/errors/error.h"
#include "internal/promptsummary/present.h"
#include "internal/promptsummary/summary.h"

namespace tovra::approval::prompt {

// The daemon's argument masker seen through the prompt's one-method interface.
class ArgvMasker final : public promptsummary::Masker {
 public:
  explicit ArgvMasker(std::shared_ptr<const argvmask::Masker> m) : m_(std::move(m)) {}
  std::string Command(std::string_view line) const override { return m_->Command(line); }

 private:
  std::shared_ptr<const argvmask::Masker> m_;
};

struct PromptRuntimeOptions {
  // The daemon's shared argument masker; null leaves the structural masker.
  std::shared_ptr<const argvmask::Masker> masker;
  std::string group_salt;
  std::function<std::string(std::int64_t)> home_of_uid;
  std::function<Result<std::string>(std::string_view)> home_of;  // by account name
  // The deadline's zone as an offset from UTC; local time when unset.
  std::optional<std::chrono::seconds> present_loc;
};

// Caches the local context per request id; at 128 entries the whole map is
// dropped before the next put.
class LocalContextCache {
 public:
  std::pair<std::optional<promptsummary::LocalContext>, bool> Get(const std::string& id);
  void Put(const std::string& id, std::optional<promptsummary::LocalContext> c);

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<promptsummary::LocalContext>> m_;
};

class PromptRuntime {
 public:
  explicit PromptRuntime(PromptRuntimeOptions opts);

  promptsummary::Summary PromptSummary(std::string_view consequence, const View& view) const;
  promptsummary::Presentation Presentation(const View& view, const promptsummary::Summary& summary,
                                           const promptsummary::Input& input);
  std::optional<promptsummary::LocalContext> LocalContext(bool is_shell, std::string home,
                                                          const promptsummary::Masker* masker, const View& view);
  const std::string& GroupSalt() const { return opts_.group_salt; }

 private:
  const promptsummary::Masker* Masker() const { return masker_ ? &*masker_ : nullptr; }
  PromptRuntimeOptions opts_;
  std::optional<ArgvMasker> masker_;
  LocalContextCache cache_;
};

// The numeric owner of the request's transcript; none on this build.
std::optional<std::uint32_t> TranscriptOwnerUID(const View& view);
std::string ToolInputDescription(std::string_view tool_input);
// The person's last message and the agent's last words before the call, read
// from the transcript's tail within 50 ms; empty texts on any failure.
struct TranscriptTexts {
  std::string you_asked, agent_reason;
};
TranscriptTexts ReadClaudeTranscriptContext(std::string_view path, std::string_view home, std::uint32_t uid,
                                            std::string_view tool_use_id,
                                            std::chrono::nanoseconds timeout = std::chrono::milliseconds(50));
// The account's home directory from the user database.
Result<std::string> DefaultHomeOf(std::string_view account);

}  // namespace tovra::approval::prompt
