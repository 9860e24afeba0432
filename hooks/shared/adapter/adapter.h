// The contract between the hook program and an agent's adapter: the adapter
// reads one hook payload, in the agent's own shape, and returns the
// envelopes it makes of it with the identifiers the payload claims.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/shared/envelope/event.h"
#include "hooks/shared/identity/identity.h"
#include "hooks/shared/manifest/manifest.h"
#include "internal/errors/error.h"

namespace tovra::adapter {

class Env {
 public:
  virtual ~Env() = default;
  // The working directory; empty when unknown.
  virtual std::string CWD() const = 0;
  // An environment variable's value; empty when unset.
  virtual std::string Get(std::string_view name) const = 0;
};

// An Env over two functions; either may be left empty.
struct OSEnv final : Env {
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<std::string>()> getwd;

  std::string CWD() const override;
  std::string Get(std::string_view name) const override;
};

// The process environment and working directory.
OSEnv ProcessEnv();

class Transcripts {
 public:
  virtual ~Transcripts() = default;
  // At most max_bytes of the file's end.
  virtual Result<std::string> TailLines(const std::string& path, std::size_t max_bytes) const = 0;
};

struct In {
  std::string_view raw;  // the payload bytes; outlive Decode
  const manifest::Manifest* manifest = nullptr;
  const Env* env = nullptr;
  identity::Anchor anchor;
  std::chrono::system_clock::time_point now{};
  const Transcripts* transcripts = nullptr;  // optional
};

struct Out {
  std::string raw_event;  // the agent's own event name
  std::vector<envelope::Event> events;
  std::vector<identity::Alias> aliases;
};

// Adapters are stateless: one Decode per hook event, reading only In, never
// writing to a stream or exiting.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string_view App() const = 0;
  // An error only when the payload yields nothing usable; an Out without
  // events means there is nothing to send.
  virtual Result<Out> Decode(const In& in) const = 0;
};

}  // namespace tovra::adapter
