#include "hooks/shared/identity/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::identity {

namespace {

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

Anchor Resolve(std::string_view scope_flag, std::string user) {
  Anchor a;
  a.self_pid = static_cast<std::int64_t>(::getpid());
  a.parent_pid = static_cast<std::int64_t>(::getppid());
  a.user = std::move(user);
  const std::string flag = textfmt::LowerASCII(textfmt::TrimSpace(scope_flag));
  if (flag == "host" || flag == "container") {
    a.scope = flag;
    a.signal = "flag";
  } else if (Exists("/.dockerenv")) {
    a.scope = "container";
    a.signal = "dockerenv";
  } else if (Exists("/run/.containerenv")) {
    a.scope = "container";
    a.signal = "containerenv";
  } else {
    a.scope = "host";
    a.signal = "default";
  }
  return a;
}

std::optional<std::string> Usable(const Anchor& a, std::string_view session_id) {
  if (a.scope == "container") {
    if (!textfmt::TrimSpace(session_id).empty()) return std::nullopt;
    return "container scope (" + a.signal +
           ") with no session id: dropping rather than attributing this event to whatever the host pid resolves to";
  }
  if (a.parent_pid > 0) return std::nullopt;
  return "host scope with no parent pid";
}

}  // namespace tovra::identity
