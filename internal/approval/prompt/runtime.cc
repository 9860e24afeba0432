#include "internal/approval/prompt/runtime.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <thread>

#include "internal/approval/prompt/context.h"
#include "internal/approval/prompt/present.h"
#include "internal/json/document.h"
#include "internal/paths/filepath.h"
#include "internal/platform/build.h"
#include "internal/promptsummary/text.h"
#include "internal/rootread/rootread.h"
#include "internal/transcript/root.h"
#include "internal/transcript/tail.h"

namespace tovra::approval::prompt {
namespace {

constexpr std::size_t kLocalContextEntries = 128;

std::optional<struct passwd> LookupAccount(std::string_view account, std::array<char, 4096>& buf) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  const std::string name(account);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return pw;
}

// The guarded transcript, opened below the home without following links and
// owned by the root's user. This build's peers carry no numeric user id and
// its transcripts are never opened.
std::optional<safeopen::File> TranscriptUnderHome(std::string_view path, std::string_view home, std::uint32_t uid) {
  if (path.empty() || home.empty() || !path.ends_with(".jsonl")) return std::nullopt;
  auto root = transcript::NewRoot(home, uid);
  if (!root) return std::nullopt;
  auto resolved = root->Resolve(path);
  if (!resolved) return std::nullopt;
  if (platform::build().is_windows) return std::nullopt;
  std::string rel;
  for (const auto& c : resolved->components) rel += (rel.empty() ? "" : "/") + c;
  auto f = rootread::Open(resolved->root, rel);
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0 || st.st_uid != uid) return std::nullopt;
  return std::move(*f);
}

TranscriptTexts ReadTail(std::string_view path, std::string_view home, std::uint32_t uid,
                         std::string_view tool_use_id) {
  auto f = TranscriptUnderHome(path, home, uid);
  if (!f) return {};
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t start = size > transcript::kMaxTailBytes ? size - transcript::kMaxTailBytes : 0;
  std::string bytes(size - start, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(f->fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::string_view tail = bytes;
  if (start > 0) {
    const auto nl = tail.find('\n');
    if (nl == std::string_view::npos) return {};
    tail.remove_prefix(nl + 1);
  }
  auto t = transcript::ParseClaudeTail(tail, tool_use_id);
  return {std::move(t.you_asked), std::move(t.agent_reason)};
}

}  // namespace

Result<std::string> DefaultHomeOf(std::string_view account) {
  std::array<char, 4096> buf{};
  const auto pw = LookupAccount(account, buf);
  if (!pw || !pw->pw_dir) return Fail(Errorf("user: unknown user {}", account));
  return std::string(pw->pw_dir);
}

std::optional<std::uint32_t> TranscriptOwnerUID(const View& view) {
  if (platform::build().is_windows) return std::nullopt;
  if (view.req.peer.uid > 0) return static_cast<std::uint32_t>(view.req.peer.uid);
  if (view.req.digest_input.console_user.empty()) return std::nullopt;
  std::array<char, 4096> buf{};
  const auto pw = LookupAccount(view.req.digest_input.console_user, buf);
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(pw->pw_uid);
}

std::string ToolInputDescription(std::string_view tool_input) {
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return "";
  const auto v = doc->Root().FindExact("description");
  return v && v->IsString() ? std::string(v->String()) : "";
}

TranscriptTexts ReadClaudeTranscriptContext(std::string_view path, std::string_view home, std::uint32_t uid,
                                            std::string_view tool_use_id, std::chrono::nanoseconds timeout) {
  if (path.empty() || home.empty() || tool_use_id.empty()) return {};
  // The reader owns copies of what it reads; a caller that gave up frees
  // nothing the reader still touches, and its late answer is dropped.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<TranscriptTexts> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, p = std::string(path), h = std::string(home), uid, id = std::string(tool_use_id)] {
      TranscriptTexts t;
      try {
        t = ReadTail(p, h, uid, id);
      } catch (...) {
        t = {};
      }
      std::lock_guard lock(slot->mu);
      slot->value = std::move(t);
      slot->cv.notify_one();
    }).detach();
  } catch (...) {
    return {};
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->value.has_value(); })) return {};
  return std::move(*slot->value);
}

std::pair<std::optional<promptsummary::LocalContext>, bool> LocalContextCache::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = m_.find(id);
  if (it == m_.end()) return {std::nullopt, false};
  return {it->second, true};
}

void LocalContextCache::Put(const std::string& id, std::optional<promptsummary::LocalContext> c) {
  std::lock_guard lock(mu_);
  if (m_.size() >= kLocalContextEntries) m_.clear();
  m_[id] = std::move(c);
}

PromptRuntime::PromptRuntime(PromptRuntimeOptions opts) : opts_(std::move(opts)) {
  if (opts_.masker) masker_.emplace(opts_.masker);
  if (!opts_.home_of_uid) opts_.home_of_uid = HomeOfUID;
  if (!opts_.home_of) opts_.home_of = DefaultHomeOf;
}

promptsummary::Summary PromptRuntime::PromptSummary(std::string_view consequence, const View& view) const {
  return promptsummary::Build(PromptInput(consequence, view), Masker());
}

std::optional<promptsummary::LocalContext> PromptRuntime::LocalContext(bool is_shell, std::string home,
                                                                       const promptsummary::Masker* masker,
                                                                       const View& view) {
  if (!view.id.empty()) {
    if (auto [c, hit] = cache_.Get(view.id); hit) return c;
  }
  const promptsummary::Masker& m = promptsummary::OrDefault(masker);
  const auto& di = view.req.digest_input;
  if (home.empty() && opts_.home_of && !di.console_user.empty()) {
    if (auto h = opts_.home_of(di.console_user)) home = *h;
  }
  std::string says = is_shell ? ToolInputDescription(di.tool_input) : "";
  TranscriptTexts t;
  if (di.harness == "claude-code") {
    if (const auto uid = TranscriptOwnerUID(view))
      t = ReadClaudeTranscriptContext(view.req.prompt.transcript_path, home, *uid, view.req.tool_use_id);
  }
  promptsummary::LocalContext c{promptsummary::Prose(says, 160, &m), promptsummary::Prose(t.you_asked, 160, &m),
                                promptsummary::Prose(t.agent_reason, 160, &m)};
  std::optional<promptsummary::LocalContext> out;
  if (!promptsummary::Empty(&c)) out = std::move(c);
  if (!view.id.empty()) cache_.Put(view.id, out);
  return out;
}

promptsummary::Presentation PromptRuntime::Presentation(const View& view, const promptsummary::Summary& summary,
                                                        const promptsummary::Input& input) {
  const auto& di = view.req.digest_input;
  std::string home;
  if (opts_.home_of_uid && view.req.peer.uid > 0) home = opts_.home_of_uid(view.req.peer.uid);
  const auto target = PresentTarget(di.tool, di.tool_input);
  promptsummary::PresentInput in;
  in.tool = di.tool;
  in.harness = di.harness;
  in.agent_label = view.req.prompt.agent_label;
  in.agent_tier = view.req.prompt.agent_tier;
  in.retry = view.mode == Mode::kRetry;
  in.hold = !in.retry;
  in.is_shell = input.is_shell;
  in.cwd = di.cwd;
  in.home = home;
  in.session = di.session;
  in.group_salt = opts_.group_salt;
  in.other_keys = input.other_keys;
  in.target = target.text;
  in.target_only = target.only;
  in.needle_kind = view.req.prompt.needle_kind;
  in.needle_pattern = view.req.prompt.needle_pattern;
  in.rule_id = di.rule_id;
  in.rule_title = view.req.prompt.rule_title;
  in.request_host = PresentRequestHost(di.tool_input);
  in.expires_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(view.expires_at);
  in.loc_offset = opts_.present_loc;
  in.masker = Masker();
  in.command = input.is_shell ? input.command : "";
  in.tool_input = di.tool_input;
  auto p = promptsummary::Present(summary, in);
  p.local = LocalContext(input.is_shell, home, Masker(), view);
  return p;
}

}  // namespace tovra::approval::prompt
