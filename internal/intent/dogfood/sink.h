// The corpus writer: owns the corpus file, takes finished batches of rows on
// a bounded queue (256 batches) and appends them as JSON lines from a task of
// its own, so that producers never wait for the disk. A batch that cannot be
// queued (a full queue, an offer after Close) is counted under a declared
// drop reason (layer "dogfood") and reported by a throttled log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/drops/reason.h"
#include "internal/errors/error.h"
#include "internal/intent/dogfood/row.h"
#include "internal/task/bounded_queue.h"

namespace tovra::dogfood {

inline constexpr std::size_t kSinkQueueCapacity = 256;

using Batch = std::vector<Record>;

class Sink;
struct OpenedSink {
  std::shared_ptr<Sink> sink;  // null when the file could not be opened
  std::optional<Error> err;
};

class Sink {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Offers a batch without waiting; false (counted and logged) when it is lost.
  bool Offer(Batch batch);
  // Writes everything queued, stops the writer and waits for it; later calls
  // return at once.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  friend OpenedSink NewSinkOwnedBy(const std::string& path, long uid);
  Sink(std::string path, int fd);
  void Run(std::stop_token stop);
  void WriteBatch(const Batch& b, std::string& buf);
  bool Flush(std::string& buf, std::string_view what, std::string_view dropped);
  void Report(std::string_view line);

  std::string path_;
  int fd_ = -1;
  task::BoundedQueue<Batch> queue_{kSinkQueueCapacity};
  std::once_flag close_once_;
  std::jthread writer_;
};

// Opens path for appending (created 0600, never truncated; a link or a
// non-regular file is refused) and starts the writer. A uid of 0 or more asks
// for the file to be handed to that user, which this platform cannot do: the
// sink then comes back running together with the error.
OpenedSink NewSinkOwnedBy(const std::string& path, long uid);

// The drop reasons of the corpus, declared on first use.
struct DropReasons {
  drops::Reason queue_full;
  drops::Reason after_close;
};
const DropReasons& Reasons();

}  // namespace tovra::dogfood
