// Script read: shell commands that run a script file start a read of the
// script's body beside the verdict, and every attempt leaves a row in the
// exec-confirm ledger. On this build the body itself is never read (every
// read of a literal script ends "unsupported_os"); the mode still decides
// whether reads are started, recorded and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/cloud/enforcement_result.h"
#include "internal/errors/error.h"
#include "internal/execconfirm/store.h"
#include "internal/hookverdict/sources.h"
#include "pkg/hookwire/event.h"

namespace tovra::hookscript {

inline constexpr std::string_view kModeKey = "script_read.mode";
inline constexpr std::chrono::seconds kSweepInterval{60};
inline constexpr std::chrono::hours kRetention{72};
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// "off", "shadow" or "raise"; anything else refused (the mode stays off).
Result<std::string> ParseMode(std::string_view text);
// The mode of a configuration file (empty: config.yaml of the machine
// configuration folder), read without following links and under a size
// cap; a missing file or key is "off".
Result<std::string> ModeFromFile(std::string path);
std::string_view RaiseEffect(std::string_view mode);

// The paths each session's file-writing tool calls targeted, least recently
// noted first out (256 sessions, 4096 paths each).
class SessionWrites {
 public:
  static constexpr std::size_t kMaxSessions = 256;
  static constexpr std::size_t kMaxPaths = 4096;
  void Note(std::string_view session, std::string_view path);
  bool Has(std::string_view session, std::string_view path) const;
  std::size_t SessionCount() const;

 private:
  struct Set {
    std::string key;
    std::list<std::string> order;
    std::unordered_map<std::string, std::list<std::string>::iterator> paths;
  };
  mutable std::mutex mu_;
  std::list<Set> order_;
  std::unordered_map<std::string, std::list<Set>::iterator> sessions_;
};

// The counters of the "script_read" health block.
struct Tally {
  std::map<std::string, std::uint64_t> reasons;
  std::uint64_t memo_hits = 0, budget_misses = 0, rows_written = 0, row_errors = 0, rows_duplicate = 0;
  std::uint64_t budget_at_judge = 0;
};

// One started read, shared by the judge and the read and record tasks.
class Handle {
 public:
  // Without waiting: the reason once the read is done.
  std::optional<std::string> Result() const;
  void Finish(std::string reason);
  const std::vector<std::string>& argv() const { return argv_; }
  explicit Handle(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  std::mutex effect_mu;
  std::optional<execconfirm::ScriptReadEffect> effect;  // under effect_mu
  bool recorded = false;                                // under effect_mu

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::string reason_;
  std::vector<std::string> argv_;
};

// Made with std::make_shared: its tasks hold it while they run.
class ScriptRead final : public hookverdict::ScriptReads, public std::enable_shared_from_this<ScriptRead> {
 public:
  std::shared_ptr<void> StartRead(const hookwire::Event& evt, bool words_parsed,
                                  const std::vector<hookwire::CommandWord>& words) override {
    return Start(evt, words_parsed, words);
  }
  std::optional<cloud::ScriptReadResult> ApplyRead(const std::shared_ptr<void>& handle,
                                                   const hookwire::Event& evt) override {
    return Apply(std::static_pointer_cast<Handle>(handle), evt);
  }

  // store may be null (nothing is recorded); session_id gives a frame's
  // cloud session id.
  ScriptRead(std::string mode, std::shared_ptr<execconfirm::ExecConfirmStore> store, std::string ledger_path,
             std::function<std::string(const hookwire::Event&)> session_id);
  // Ends the sweeper; in-flight tasks hold the state, so none outlives it.
  ~ScriptRead() override;

  std::string Mode() const;
  void SetMode(std::string mode);

  // A handle when the frame's command (the daemon's own words) runs a
  // script file; none otherwise or while off.
  std::shared_ptr<Handle> Start(const hookwire::Event& evt, bool words_parsed,
                                const std::vector<hookwire::CommandWord>& words);
  // The judgement of a live frame's read, after the pack's own evaluation;
  // none in shadow mode and while off.
  std::optional<cloud::ScriptReadResult> Apply(const std::shared_ptr<Handle>& h, const hookwire::Event& evt);
  void SetEffect(const std::shared_ptr<Handle>& h, const hookwire::Event& evt, execconfirm::ScriptReadEffect effect);

  // The recording drain's step: the paths a writing tool call wrote, while
  // the mode is not off.
  void ObserveWrite(const hookwire::Event& evt, std::string_view cloud_session_id,
                    const std::vector<std::string>& written);

  // Runs the ledger's sweep every interval until Stop.
  void StartSweeper(std::chrono::nanoseconds interval = kSweepInterval);
  void Stop();
  // Waits for in-flight tasks, at most d; true when none is left.
  bool WaitIdle(std::chrono::nanoseconds d);

  // The health block as JSON.
  std::string HealthJSON() const;
  Tally TallySnapshot() const;
  const SessionWrites& writes() const { return writes_; }

 private:
  void Record(const std::shared_ptr<Handle>& h, const hookwire::Event& evt);
  void Spawn(std::function<void()> task);

  std::atomic<std::shared_ptr<const std::string>> mode_;
  std::shared_ptr<execconfirm::ExecConfirmStore> store_;
  std::string ledger_path_;
  std::function<std::string(const hookwire::Event&)> session_id_;
  SessionWrites writes_;
  mutable std::mutex tally_mu_;
  Tally tally_;
  std::mutex inflight_mu_;
  std::condition_variable inflight_cv_;
  int inflight_ = 0;
  std::jthread sweeper_;
};

// The paths a writing tool call ("Write", "Edit", "MultiEdit",
// "NotebookEdit") writes: the display text of its fs:write actions.
std::vector<std::string> SessionWrittenPaths(const hookwire::Event& evt, std::string_view tmp_dir);

}  // namespace tovra::hookscript
