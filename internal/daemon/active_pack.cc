#include "internal/daemon/active_pack.h"

#include <memory>

#include "internal/clock/clock.h"
#include "internal/daemon/exec_argv_egress.h"
#include "internal/packlife/exec_health.h"
#include "internal/log/log.h"

namespace tovra::daemon {

void WireActivePack(DaemonParts& parts, const DaemonBuild& b) {
  if (b.run_mode || !b.config || !b.config->policy_source.UsePack()) return;
  packlife::HolderOptions opts;
  opts.data_dir = b.data_dir;
  opts.record_refusals = b.pack_record_refusals;
  auto holder = std::make_shared<packlife::ActivePack>(std::move(opts));
  parts.active_pack = holder;
  parts.heartbeat_pack_report = [holder] { return holder->HeartbeatReport(); };
  std::shared_ptr<packlife::PackFetcher> fetcher;
  if (parts.cloud_client) fetcher = std::make_shared<packlife::ClientFetcher>(parts.cloud_client);
  parts.refresh_active_pack = [holder, fetcher] { holder->Refresh(fetcher.get()); };
  holder->ReloadPersisted(fetcher.get());
}

void WireExecConfirm(DaemonParts& parts, const DaemonBuild& b) {
  // File telemetry keeps no health record on this build.
  parts.file_telemetry_health = [&parts]() -> std::optional<std::string> {
    auto merged = packlife::FileTelemetryHealthWithExecConfirm(std::nullopt, parts.exec_confirmer.get());
    return merged ? *merged : std::nullopt;
  };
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
  packlife::ExecConfirmerDeps deps;
  deps.masker = parts.argv_masker ? *parts.argv_masker : argvmask::New(parts.classify_engine.get());
  deps.egress_argv = [masker = *deps.masker](const std::vector<std::string>& argv) {
    return BuildEgressArgv(masker, argv).args;
  };
  // The process identity registry and the session tracker join here once
  // the daemon holds them in the confirmer's terms.
  auto confirmer = std::make_shared<packlife::ExecConfirmer>(*store, clock::System(), lane, std::move(deps));
  confirmer->StartSweepLoop();
  parts.exec_confirmer = confirmer;
  log::Info("exec confirm: ON ({}); ledger {}, window {}, retention {}, kernel lane {}", packlife::kExecConfirmKey,
            (*store)->Path(), "1m0s", "72h0m0s", lane);
}

}  // namespace tovra::daemon
