#include "internal/daemon/service_manager.h"

#include <utility>

#include "internal/log/log.h"

namespace tovra::daemon {

void ServiceManager::Add(std::string name, std::shared_ptr<Service> svc) {
  if (svc == nullptr) return;
  services_.push_back(Named{std::move(name), std::move(svc)});
}

Status ServiceManager::StartAll(const task::Context& stop) {
  for (const Named& s : services_) {
    log::Info("starting service: {}", s.name);
    if (auto st = s.svc->Start(stop); !st) {
      log::Error("service {} failed to start: {}", s.name, st.error());
      StopStarted();
      return Fail(Wrap(st.error(), "service " + s.name));
    }
    started_.push_back(s);
  }
  return {};
}

void ServiceManager::StopStarted() {
  std::vector<Named> started;
  started.swap(started_);
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    log::Info("stopping service: {}", it->name);
    if (auto st = it->svc->Stop(); !st) log::Warn("service {} stop error: {}", it->name, st.error());
  }
}

std::vector<std::string> ServiceManager::Names() const {
  std::vector<std::string> out;
  for (const Named& s : services_) out.push_back(s.name);
  return out;
}

std::vector<std::string> ServiceManager::StartedNames() const {
  std::vector<std::string> out;
  for (const Named& s : started_) out.push_back(s.name);
  return out;
}

}  // namespace tovra::daemon
