// The hook approval queue. When the scope judge asks for an approval in
// enforce mode and the agent's hook cannot show an ask prompt, the call is
// left as a pending row of the approval store so that a person can approve
// it later and the agent can retry. The verdict path offers candidates
// without waiting; one task writes them, through the process's one writer
// of approvals.db.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/approval/store.h"
#include "internal/drops/drops.h"
#include "internal/task/bounded_queue.h"
#include "internal/task/context.h"
#include "pkg/hookwire/event.h"

namespace tovra::hookapproval {

inline constexpr std::size_t kChannelCapacity = 64;
inline constexpr std::int64_t kRowTTLSeconds = 3600;
inline constexpr std::size_t kArgsCap = 65536;

struct Candidate {
  std::string session_id;  // the frame's cloud session id
  hookwire::Event evt;
  std::string risk_level;  // the scope response name, e.g. "re_declare"
};

// The losses of the queue, all class loss for "MCP_TOOL_CALL".
struct DropReasons {
  drops::Reason channel_saturated, db_open_failed, create_failed, queue_full;
};

struct QueueOptions {
  std::string data_dir;
  // Read at each loss (the reasons are declared at process start, after
  // the queue may have been built); none counted when unset.
  std::function<DropReasons()> drops;
  // The process's writer of approvals.db (the approval runtime's) when it
  // has one open; null otherwise, and the queue then opens its own on the
  // first candidate (and again for later ones while that fails).
  std::function<std::shared_ptr<approval::DB>()> shared_store;
  // The agent label of a HarnessAgentType; the text unchanged when unset.
  std::function<std::string(std::string_view)> agent_label;
  // Opens the store (tests); approval::DB::Open of data_dir when unset.
  std::function<Result<std::shared_ptr<approval::DB>>(std::string_view)> open_store;
};

class Queue {
 public:
  explicit Queue(QueueOptions opts);
  ~Queue();

  // maybeQueueHookApproval: only label "enforce", decision "ask", a frame
  // that is not a post frame and an agent that cannot ask. Never blocks.
  void Maybe(std::string_view session_id, std::string_view label, std::string_view decision,
             std::string_view response_name, const hookwire::Event& evt);
  // The writer task until ctx ends; its own store is then closed. Once.
  void Start(const task::Context& ctx);
  // Waits for the writer task to end (after ctx ended).
  void Join();

  // Writes one row (the writer task's step, exposed for tests).
  void Record(approval::DB& store, const Candidate& c);

 private:
  void Drain(task::Context ctx);
  void Drop(drops::Reason DropReasons::*which);

  QueueOptions opts_;
  task::BoundedQueue<Candidate> ch_{kChannelCapacity};
  std::shared_ptr<approval::DB> own_;
  std::thread writer_;
};

// "local", or the server of an "mcp__<server>__<tool>" name.
std::string ServerName(std::string_view tool_name);
// SHA-256 over the three fields, each an 8-byte big-endian length and its
// bytes; 64 lower-case hexadecimal digits.
std::string DedupKey(std::string_view session_id, std::string_view tool_name, std::string_view tool_input);
// The input unchanged up to 64 KiB, else the truncation object.
std::string ClampArgsJSON(std::string_view tool_input);

}  // namespace tovra::hookapproval
