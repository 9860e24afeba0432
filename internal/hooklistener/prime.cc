#include "internal/hooklistener/prime.h"

#include <string>

#include "internal/json/document.h"
#include "pkg/hookwire/event.h"

namespace tovra::hooklistener {
namespace {

std::string BuildStandIn() {
  hookwire::Event e;
  e.version = "1";
  e.platform = "claude-code";
  e.session_id = "00000000-0000-4000-8000-000000000000";
  e.parent_pid = 1;
  e.self_pid = 1;
  e.ts = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));
  e.tool_name = "Bash";
  e.tool_input = R"({"command":"cd src && grep -rn TODO . | head -5; rm -rf build/tmp","description":"stand-in"})";
  e.inferred_paths = {"/src", "/build/tmp"};
  e.cwd = "/";
  e.home = "/home/user";
  e.user = "user";
  e.decision = "allow";
  e.phase = "pre";
  e.tool_use_id = "toolu_0";
  e.transcript_path = "/home/user/.claude/projects/x/00000000-0000-4000-8000-000000000000.jsonl";
  e.permission_mode = "default";
  e.command_words = {
      {"cd", {"cd", "src"}, {}, "top", 0, {}, 0, 0, false},
      {"grep", {"grep", "-rn", "TODO", "."}, {}, "top", 0, {}, 1, 0, false},
      {"head", {"head", "-5"}, {}, "pipe_rhs", 0, {}, 1, 1, false},
      {"rm", {"rm", "-rf", "build/tmp"}, {}, "top", 0, {}, 0, 0, false},
  };
  e.command_words_status = "ok";
  e.command_words_sha256 = std::string(64, '0');
  e.resolved_programs = {{1, "grep", "/usr/bin/grep"}, {2, "head", "/usr/bin/head"}, {3, "rm", "/usr/bin/rm"}};
  Result<std::string> body = hookwire::MarshalEvent(e);
  return body ? *body : std::string();
}

}  // namespace

const std::string& StandInFrame() {
  static const std::string* frame = new std::string(BuildStandIn());
  return *frame;
}

void PrimeFrameDecode() {
  Result<json::Document> doc = json::Parse(StandInFrame());
  if (!doc) return;
  hookwire::Event evt;
  (void)hookwire::DecodeEvent(doc->Root(), &evt);
}

void PrimeWhileWaiting(hookpipe::Conn& conn, Judges& judges) {
  const auto until = std::chrono::steady_clock::now() + kPrimeAfter;
  do {
    if (conn.InputReady()) return;
  } while (std::chrono::steady_clock::now() < until);
  PrimeFrameDecode();
  if (conn.InputReady()) return;
  judges.Prime();
}

}  // namespace tovra::hooklistener
