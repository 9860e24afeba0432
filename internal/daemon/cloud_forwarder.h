// The daemon's event forwarder: the cloud forwarder behind the hub's
// EventForwarder, with capability annotation and the budget meter as its
// seams, and the drop counter's emitter (each flushed bucket becomes one
// EVENT_DROPPED event on the hot lane).
#pragma once

#include <memory>
#include <string>

#include "internal/budget/meter.h"
#include "internal/claimcheck/offload.h"
#include "internal/claimcheck/uploader.h"
#include "internal/cloud/forwarder.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/forwarder_views.h"

namespace tovra::daemon {

class CloudEventForwarder final : public EventForwarder {
 public:
  explicit CloudEventForwarder(std::unique_ptr<cloud::Forwarder> forwarder) : fwd_(std::move(forwarder)) {}
  void Start() override { fwd_->Start(); }
  void Stop() override { fwd_->Stop(); }
  std::size_t BufferLen() const override { return fwd_->BufferLen(); }
  void Enqueue(cloud::TovraEvent event) override { fwd_->Enqueue(std::move(event)); }
  void EmitDrop(std::string_view layer, std::string_view reason, std::string_view action_type, drops::Class cls,
                std::uint64_t count, std::chrono::system_clock::time_point window_start,
                std::chrono::system_clock::time_point window_end) override;
  cloud::Forwarder& forwarder() { return *fwd_; }

 private:
  std::unique_ptr<cloud::Forwarder> fwd_;
};

// The EVENT_DROPPED event of one flushed drop bucket; nullopt for ingest's
// refusal of a drop event, which never makes another.
std::optional<cloud::TovraEvent> DropEvent(std::string_view layer, std::string_view reason,
                                           std::string_view action_type, drops::Class cls, std::uint64_t count,
                                           std::chrono::system_clock::time_point window_start,
                                           std::chrono::system_clock::time_point window_end);

// The forwarder over the client and the data folder, observing every event
// with the meter (whose save loop the forwarder service runs). A null client
// means local-only.
std::shared_ptr<CloudEventForwarder> NewDaemonForwarder(cloud::Client* client, const std::string& data_dir,
                                                        std::shared_ptr<budget::Meter> meter, bool local_only,
                                                        bool log_bodies);

// The hub's views of the forwarder, reading the meter for the budget blocks
// (the budget block carries the forwarder's enqueued total).
ForwarderViews ForwarderViewsOf(std::shared_ptr<CloudEventForwarder> forwarder, std::shared_ptr<budget::Meter> meter);

// The container run's final flush: within the run's flush timeout, logging
// what was left when the time ran out. Nothing without a forwarder.
void RunModeFinalFlush(cloud::Forwarder* forwarder, std::chrono::milliseconds flush_timeout);
// The floor of a run's flush timeout, its bound until a run state gives one.
inline constexpr std::chrono::milliseconds kRunModeFlushFloor{1000};

// The claim-check uploader in the hub's slot, stopped at "claimcheck-stop".
class ClaimcheckSlot final : public LargeBodyUploader {
 public:
  explicit ClaimcheckSlot(std::unique_ptr<claimcheck::Uploader> uploader) : uploader_(std::move(uploader)) {}
  void Stop() override { uploader_->Stop(); }
  claimcheck::Uploader* uploader() { return uploader_.get(); }

 private:
  std::unique_ptr<claimcheck::Uploader> uploader_;
};

// Over the client's ingest base, token and pinned transport; null when the
// client gives no base or no credential.
std::shared_ptr<ClaimcheckSlot> NewDaemonClaimcheck(cloud::Client& client);

// The event lanes' body offload over the policy file's log_bodies and the
// uploader (null: bodies stay inline, or are redacted without log_bodies).
BodyOffload NewBodyOffload(bool log_bodies, std::shared_ptr<ClaimcheckSlot> uploader);

}  // namespace tovra::daemon
