// The services of one daemon run, started in the order added and stopped in
// reverse. Used by the run loop's thread, then by the single shutdown run; it
// holds no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::daemon {

class ServiceManager {
 public:
  // Appends a service; a null service is not added.
  void Add(std::string name, std::shared_ptr<Service> svc);

  // Starts every added service in order (logging "starting service: <name>").
  // On the first failure logs it, stops the ones already started in reverse
  // order and returns "service <name>: <cause>".
  Status StartAll(const task::Context& stop);

  // Stops the started services from the last to the first and forgets them;
  // a Stop error is logged and the walk goes on. A second call stops nothing.
  void StopStarted();
  void StopAll() { StopStarted(); }

  // The names in the order added, and of the services now started.
  std::vector<std::string> Names() const;
  std::vector<std::string> StartedNames() const;

 private:
  struct Named {
    std::string name;
    std::shared_ptr<Service> svc;
  };
  std::vector<Named> services_;
  std::vector<Named> started_;
};

}  // namespace tovra::daemon
