#include "internal/platformops/ops.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/platformops/pac_url.h"
#include "internal/platformops/registry_key.h"
#include "internal/platformops/trust_store.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::platformops {
namespace {

constexpr std::string_view kAutoConfigURL = "AutoConfigURL";
constexpr std::string_view kProxySettingsPerUser = "ProxySettingsPerUser";
constexpr std::chrono::milliseconds kRestartDelay{5000};

void WriteStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct Ownership {
  bool installer_owned = false;
  std::string image_path;
};

class StandInOps final : public Ops {
 public:
  explicit StandInOps(OpsOptions o) : o_(std::move(o)) {
    if (o_.layout.root.empty()) o_.layout = StoreLayout::Default();
    if (!o_.report) o_.report = WriteStdout;
    if (!o_.connect) {
      o_.connect = [layout = o_.layout] { return ConnectFileServiceManager(layout); };
    }
    if (o_.clock == nullptr) o_.clock = &clock::System();
    if (!o_.sleep) o_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  void CleanEtcEnvironment() override {}
  void CleanProfileScripts() override {}
  void CleanupLegacyAgent(std::string_view, std::string_view) override {}
  void ClearLaunchdEnv() override {}
  void RemoveDaemonConfig() override {}
  bool DaemonMayTrustCA() override { return false; }

  Status InstallDaemon(const DaemonConfig& config) override {
    auto mgr = o_.connect();
    if (!mgr) return Fail(Wrap(mgr.error(), "connect to service control manager (elevation required)"));
    ServiceManager& m = **mgr;
    const std::string name(kServiceName);
    const std::string quoted = textfmt::QuoteText(name);
    if (m.Open(name)) {
      Ownership own = OwnershipOf(m);
      if (own.installer_owned) {
        return Fail(Errorf(
            "service {} already exists and looks MSI-installed (ImagePath {} under Program Files); refusing to "
            "reconfigure it \u2014 the MSI owns the service recovery/DACL config in production, and dev/setup must "
            "not fight it. Uninstall the MSI first, or run `tovra daemon` in the foreground",
            quoted, textfmt::QuoteText(own.image_path)));
      }
      Report(fmt::format("  [info] service {} already installed (dev); replacing it\n", quoted));
      if (auto st = RemoveService(m); !st)
        return Fail(Wrap(st.error(), "remove existing dev service before reinstall"));
    }

    ServiceConfig sc;
    sc.display_name = std::string(kServiceDisplayName);
    sc.description = std::string(kServiceDescription);
    sc.command_line = fmt::format("{} daemon --port {} --api-port {}", EscapeArg(config.binary_path),
                                  EscapeArg(std::to_string(config.port)), EscapeArg(std::to_string(config.api_port)));
    if (auto st = m.Create(name, sc); !st) {
      return Fail(WrapAs(st.error(), fmt::format("create service {}: {}", quoted, st.error())));
    }
    RecoveryActions recovery{{kRestartDelay, kRestartDelay, kRestartDelay}, std::chrono::seconds(0)};
    if (auto st = m.SetRecoveryActions(name, recovery); !st) {
      (void)m.Delete(name);
      return Fail(WrapAs(st.error(), fmt::format("set recovery actions on {}: {}", quoted, st.error())));
    }
    if (auto st = m.SetRecoveryActionsOnNonCrashFailures(name, true); !st) {
      (void)m.Delete(name);
      return Fail(
          WrapAs(st.error(), fmt::format("apply non-crash failure-actions flag on {}: {}", quoted, st.error())));
    }
    if (auto st = m.RegisterEventSource(name, kEventMessageFile); !st) {
      Report(fmt::format("  [warn] could not register Event Log source (non-fatal): {}\n", st.error()));
    }
    if (auto st = m.Start(name); !st) {
      return Fail(WrapAs(st.error(), fmt::format("start service {}: {}", quoted, st.error())));
    }
    return {};
  }

  void UninstallDaemon() override {
    auto mgr = o_.connect();
    if (!mgr) {
      Report(fmt::format("  [warn] uninstall: connect to service control manager failed: {}\n", mgr.error()));
      return;
    }
    if (auto st = RemoveService(**mgr); !st) Report(fmt::format("  [warn] uninstall: {}\n", st.error()));
    if (auto st = (*mgr)->RemoveEventSource(kServiceName); !st) {
      Report(fmt::format("  [info] uninstall: Event Log source not removed: {}\n", st.error()));
    }
  }

  void StopDaemon() override {
    auto mgr = o_.connect();
    if (!mgr) {
      Report(fmt::format("  [warn] stop: connect to service control manager failed: {}\n", mgr.error()));
      return;
    }
    if (auto st = (*mgr)->Open(kServiceName); !st) {
      if (Is(st.error(), kErrServiceDoesNotExist)) {
        Report(fmt::format("  [info] stop: service {} not installed\n", textfmt::QuoteText(kServiceName)));
      } else {
        Report(fmt::format("  [warn] stop: {}\n", st.error()));
      }
      return;
    }
    if (auto st = StopService(**mgr); !st) Report(fmt::format("  [warn] stop: {}\n", st.error()));
  }

  void RestartDaemon() override {
    auto mgr = o_.connect();
    if (!mgr) {
      Report(fmt::format("  [warn] restart: connect to service control manager failed: {}\n", mgr.error()));
      return;
    }
    ServiceManager& m = **mgr;
    if (auto st = m.Open(kServiceName); !st) {
      if (Is(st.error(), kErrServiceDoesNotExist)) {
        Report(fmt::format("  [warn] restart: service {} not installed \u2014 install it first\n",
                           textfmt::QuoteText(kServiceName)));
      } else {
        Report(fmt::format("  [warn] restart: {}\n", st.error()));
      }
      return;
    }
    if (auto st = StopService(m); !st) Report(fmt::format("  [warn] restart: stop step failed: {}\n", st.error()));
    if (auto st = m.Start(kServiceName); !st) {
      Report(fmt::format("  [warn] restart: start step failed: {}\n", st.error()));
    }
  }

  Status TrustCA(std::string_view cert_path) override {
    RootStore store(o_.layout.RootStoreDir());
    auto added = store.Add(cert_path);
    if (!added) {
      return Fail(WrapAs(added.error(), fmt::format("certutil -addstore Root {} failed: {} (root store {})",
                                                    textfmt::QuoteText(cert_path), added.error(), store.dir())));
    }
    return {};
  }

  void UntrustCA(std::string_view) override {
    RootStore store(o_.layout.RootStoreDir());
    if (auto n = store.DeleteByName(kRootCertName); !n) {
      log::Warn(
          "uninstall: certutil -delstore Root {} failed: {} (root store {}). The Tovra root may still be trusted in "
          "the LocalMachine ROOT store on this host",
          textfmt::QuoteText(kRootCertName), n.error(), store.dir());
    }
  }

  void RemoveCA() override {
    RootStore store(o_.layout.RootStoreDir());
    if (auto n = store.DeleteByName(kRootCertName); !n) {
      log::Warn(
          "certutil -delstore Root {} failed: {} (root store {}). The Tovra root may still be trusted in the "
          "LocalMachine ROOT store on this host",
          textfmt::QuoteText(kRootCertName), n.error(), store.dir());
    }
  }

  void SetSystemProxy(std::string_view pac_path) override {
    auto url = PACFileURL(pac_path);
    if (!url) {
      Report(fmt::format(
          "  [warn] could not set WinINET AutoConfigURL: {} \u2014 agent traffic is NOT captured via the system "
          "proxy\n",
          url.error()));
      return;
    }
    auto key = RegistryKey::Open(o_.layout.InternetSettingsKey(), /*create=*/true);
    if (!key) {
      Report(fmt::format(
          "  [warn] could not open WinINET machine settings key: {} \u2014 agent traffic is NOT captured via the "
          "system proxy\n",
          key.error()));
      return;
    }
    if (auto st = key->Set(kAutoConfigURL, *url); !st) {
      Report(fmt::format(
          "  [warn] could not set WinINET AutoConfigURL: {} \u2014 agent traffic is NOT captured via the system "
          "proxy\n",
          st.error()));
      return;
    }
    if (auto policy = RegistryKey::Open(o_.layout.InternetSettingsPolicyKey(), /*create=*/true); !policy) {
      Report(fmt::format("  [warn] could not open WinINET policy key for ProxySettingsPerUser: {}\n", policy.error()));
    } else if (auto st = policy->Set(kProxySettingsPerUser, uint32_t{0}); !st) {
      Report(
          fmt::format("  [warn] could not set ProxySettingsPerUser=0 (machine proxy may not apply to all users): {}\n",
                      st.error()));
    }
    NotifySettingsChanged();
    Report(fmt::format("  [ok] Set WinINET machine proxy AutoConfigURL: {}\n", *url));
  }

  void ClearSystemProxy() override {
    if (auto key = RegistryKey::Open(o_.layout.InternetSettingsKey(), /*create=*/false); !key) {
      if (!IsNotExist(key.error())) {
        Report(fmt::format("  [warn] could not open WinINET machine settings key to clear proxy: {}\n", key.error()));
      }
    } else if (auto st = key->Delete(kAutoConfigURL); !st && !Is(st.error(), kErrValueNotExist)) {
      Report(fmt::format("  [warn] could not delete WinINET AutoConfigURL: {}\n", st.error()));
    }
    if (auto policy = RegistryKey::Open(o_.layout.InternetSettingsPolicyKey(), /*create=*/false); policy) {
      if (auto st = policy->Delete(kProxySettingsPerUser); !st && !Is(st.error(), kErrValueNotExist)) {
        Report(fmt::format("  [warn] could not delete ProxySettingsPerUser: {}\n", st.error()));
      }
    }
    NotifySettingsChanged();
  }

  Status SetNodeEnv() override {
    const std::string file = o_.layout.MachineEnvironmentKey();
    auto key = RegistryKey::Open(file, /*create=*/true);
    Status st = key ? key->Set(kNodeTrustVariable, std::string("1")) : Status(Fail(key.error()));
    if (!st) {
      return Fail(WrapAs(st.error(),
                         fmt::format("setx NODE_USE_SYSTEM_CA failed: {} (machine environment {})", st.error(), file)));
    }
    return {};
  }

  void UnsetNodeEnv() override {
    const std::string file = o_.layout.MachineEnvironmentKey();
    auto key = RegistryKey::Open(file, /*create=*/false);
    Status st = key ? key->Delete(kNodeTrustVariable) : Status(Fail(key.error()));
    // A variable that is not set is what the caller wants.
    if (st || IsNotExist(st.error()) || Is(st.error(), kErrValueNotExist)) return;
    log::Warn(
        "uninstall: reg delete NODE_USE_SYSTEM_CA failed: {} (machine environment {}). Node processes keep "
        "honouring the Windows trust store until it is cleared by hand",
        st.error(), file);
  }

  std::string UserHome(std::string_view user) override { return paths::Join({paths::UserProfilesRoot(), user}); }

 private:
  void Report(std::string_view line) { o_.report(line); }

  // Running programs would re-read the Internet settings here; the stand-in
  // store has no readers to tell, and the store file itself is the change.
  void NotifySettingsChanged() {}

  Ownership OwnershipOf(ServiceManager& m) {
    auto cfg = m.QueryConfig(kServiceName);
    if (!cfg) return {true, "(config unreadable)"};
    const std::string program = textfmt::LowerASCII(CommandLineProgram(cfg->command_line));
    const std::string folders[] = {paths::ProgramFilesTovraDir(), "/opt/Tovra"};
    for (const std::string& folder : folders) {
      if (!folder.empty() && program.starts_with(textfmt::LowerASCII(folder))) return {true, cfg->command_line};
    }
    return {false, cfg->command_line};
  }

  Status StopService(ServiceManager& m) {
    auto state = m.Stop(kServiceName);
    if (!state) {
      if (Is(state.error(), kErrServiceNotActive)) return {};
      return Fail(Wrap(state.error(), "send stop control"));
    }
    const auto deadline = o_.clock->Now().mono + kStopTimeout;
    while (*state != ServiceState::kStopped) {
      if (o_.clock->Now().mono > deadline) {
        return Fail(Errorf("service {} did not stop within {}", textfmt::QuoteText(kServiceName),
                           textfmt::FormatDuration(kStopTimeout)));
      }
      o_.sleep(kStopPollInterval);
      state = m.Query(kServiceName);
      if (!state) return Fail(Wrap(state.error(), "query service state while stopping"));
    }
    return {};
  }

  Status RemoveService(ServiceManager& m) {
    if (!m.Open(kServiceName)) return {};
    if (auto st = StopService(m); !st) Report(fmt::format("  [warn] stop before delete: {}\n", st.error()));
    if (auto st = m.Delete(kServiceName); !st) {
      return Fail(WrapAs(st.error(), fmt::format("delete service {}: {}", textfmt::QuoteText(kServiceName), st.error())));
    }
    return {};
  }

  OpsOptions o_;
};

}  // namespace

std::string PACRetirementJSON(const PACRetirement& r) {
  json::Writer w;
  w.BeginObject();
  w.StringField("state", r.state);
  auto list = [&w](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const std::string& item : items) w.String(item);
    w.EndArray();
  };
  list("removed", r.removed);
  w.BoolField("reapplied", r.reapplied, json::Omit::kEmpty);
  list("remaining", r.remaining);
  w.StringField("error", r.error, json::Omit::kEmpty);
  w.StringField("warning", r.warning, json::Omit::kEmpty);
  w.StringField("at", textfmt::FormatRFC3339Nano(r.at));
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string();
}

std::unique_ptr<Ops> New() { return New(OpsOptions{}); }
std::unique_ptr<Ops> New(OpsOptions options) { return std::make_unique<StandInOps>(std::move(options)); }

}  // namespace tovra::platformops
