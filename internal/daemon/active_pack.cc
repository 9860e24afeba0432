#include "internal/daemon/active_pack.h"

#include <memory>

#include "internal/clock/clock.h"
#include "internal/log/log.h"

namespace tovra::daemon {

void WireActivePack(DaemonParts& parts, const DaemonBuild& b) {
  if (b.run_mode || !b.config || !b.config->policy_source.UsePack()) return;
  packlife::HolderOptions opts;
  opts.data_dir = b.data_dir;
  auto holder = std::make_shared<packlife::ActivePack>(std::move(opts));
  parts.active_pack = holder;
  parts.heartbeat_pack_report = [holder] { return holder->HeartbeatReport(); };
  std::shared_ptr<packlife::PackFetcher> fetcher;
  if (parts.cloud_client) fetcher = std::make_shared<packlife::ClientFetcher>(parts.cloud_client);
  parts.refresh_active_pack = [holder, fetcher] { holder->Refresh(fetcher.get()); };
  holder->ReloadPersisted(fetcher.get());
}

void WireExecConfirm(DaemonParts& parts, const DaemonBuild& b) {
  if (!b.config) return;
  const auto [on_value, refused] = b.config->file_telemetry.ExecConfirmEnabled();
  auto on = packlife::ExecConfirmSwitch(on_value, refused);
  if (!on) {
    log::Error("exec confirm: {}; staying OFF", on.error().Text());
    return;
  }
  if (!*on) return;
  auto store = parts.exec_ledger->Open(b.data_dir);
  if (!store) {
    log::Error("exec confirm: ledger could not be opened ({}); staying OFF", store.error().Text());
    return;
  }
  const bool lane = packlife::KernelLaneSupported();
  auto confirmer = std::make_shared<packlife::ExecConfirmer>(*store, clock::System(), lane);
  confirmer->StartSweepLoop();
  parts.exec_confirmer = confirmer;
  log::Info("exec confirm: ON ({}); ledger {}, window {}, retention {}, kernel lane {}", packlife::kExecConfirmKey,
            (*store)->Path(), "1m0s", "72h0m0s", lane);
}

}  // namespace tovra::daemon
