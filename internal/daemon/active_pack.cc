#include "internal/daemon/active_pack.h"

#include <memory>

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

}  // namespace tovra::daemon
