#include "internal/platform/unique_fd.h"
#include "internal/codexhooks/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/platform/build.h"
#include "internal/platform/elevation.h"
#include "internal/platform/spawn_attr.h"
#include "internal/textfmt/quote.h"

extern char** environ;

namespace tovra::codexhooks {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kFirstLineBuffer = 64 * 1024;

using Fd = platform::UniqueFd;

// Ends the app server and everything it started, and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_;
};

// The member as text; false when present with another kind.
bool TextMember(const json::Value& obj, std::string_view name, std::string* out) {
  auto v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = std::string(v->String());
  return true;
}

bool BoolMember(const json::Value& obj, std::string_view name, bool* out) {
  auto v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsBool()) return false;
  *out = v->Bool();
  return true;
}

bool IntMember(const json::Value& obj, std::string_view name, int64_t* out) {
  auto v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsNumber()) return false;
  auto n = v->Int64();
  if (!n) return false;
  *out = *n;
  return true;
}

std::optional<HookEntry> DecodeEntry(const json::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  HookEntry e;
  if (!TextMember(v, "key", &e.key) || !TextMember(v, "eventName", &e.event_name) ||
      !TextMember(v, "command", &e.command) || !TextMember(v, "trustStatus", &e.trust_status) ||
      !TextMember(v, "source", &e.source) || !BoolMember(v, "isManaged", &e.is_managed) ||
      !BoolMember(v, "enabled", &e.enabled) || !IntMember(v, "timeoutSec", &e.timeout_sec)) {
    return std::nullopt;
  }
  return e;
}

// The hook lists of result.data[*].hooks; nothing when a part has the wrong
// shape, so the line counts as not being the answer.
std::optional<std::vector<HookEntry>> DecodeResult(const json::Value& result) {
  if (!result.IsObject()) return std::nullopt;
  std::vector<HookEntry> out;
  auto data = result.Find("data");
  if (!data || data->IsNull()) return out;
  if (!data->IsArray()) return std::nullopt;
  for (const json::Value& item : data->Elements()) {
    if (item.IsNull()) continue;
    if (!item.IsObject()) return std::nullopt;
    auto hooks = item.Find("hooks");
    if (!hooks || hooks->IsNull()) continue;
    if (!hooks->IsArray()) return std::nullopt;
    for (const json::Value& h : hooks->Elements()) {
      auto e = DecodeEntry(h);
      if (!e) return std::nullopt;
      out.push_back(std::move(*e));
    }
  }
  return out;
}

int MillisLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // Short slices, so a cancelled caller is noticed soon.
  return left > 100 ? 100 : static_cast<int>(left);
}

}  // namespace

std::string RequestLines(std::string_view home) {
  json::Writer init;
  init.BeginObject();
  init.StringField("jsonrpc", "2.0");
  init.IntField("id", 1);
  init.StringField("method", "initialize");
  init.Key("params");
  init.BeginObject();
  init.Key("clientInfo");
  init.BeginObject();
  init.StringField("name", "tovra-coverage");
  init.Key("title");
  init.Null();
  init.StringField("version", "1");
  init.EndObject();
  init.EndObject();
  init.EndObject();
  json::Writer list;
  list.BeginObject();
  list.StringField("jsonrpc", "2.0");
  list.IntField("id", 2);
  list.StringField("method", "hooks/list");
  list.Key("params");
  list.BeginObject();
  list.Key("cwds");
  list.BeginArray();
  list.String(home);
  list.EndArray();
  list.EndObject();
  list.EndObject();
  return fmt::format("{}\n{}\n{}\n", init.Text(), R"({"jsonrpc":"2.0","method":"initialized"})", list.Text());
}

std::optional<Result<std::vector<HookEntry>>> ParseReplyLine(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc) return std::nullopt;
  json::Value root = doc->Root();
  if (!root.IsObject()) return std::nullopt;
  auto id = root.Find("id");
  if (!id || !id->IsNumber()) return std::nullopt;
  auto n = id->Int64();
  if (!n || *n != 2) return std::nullopt;
  if (auto err = root.Find("error"); err && !err->IsNull()) {
    if (!err->IsObject()) return std::nullopt;
    std::string message;
    if (!TextMember(*err, "message", &message)) return std::nullopt;
    return Result<std::vector<HookEntry>>(Fail(fmt::format("codex hooks/list: {}", message)));
  }
  auto result = root.Find("result");
  if (!result || result->IsNull()) {
    return Result<std::vector<HookEntry>>(Fail("codex hooks/list: reply carried no result"));
  }
  auto entries = DecodeResult(*result);
  if (!entries) return std::nullopt;
  return Result<std::vector<HookEntry>>(std::move(*entries));
}

Result<std::vector<HookEntry>> ReadHooksList(int fd, SteadyClock::time_point deadline, const task::Context& ctx) {
  std::string buf;
  buf.reserve(kFirstLineBuffer);
  char chunk[65536];
  size_t scanned = 0;
  while (true) {
    // Whole lines first: the answer may already be buffered.
    while (true) {
      size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      std::string_view line(buf.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto answer = ParseReplyLine(line)) return std::move(*answer);
      buf.erase(0, nl + 1);
      scanned = 0;
    }
    if (buf.size() > kMaxReplyLine) {
      return Fail(Wrap(Error("token too long"), "read codex app-server: a reply line exceeded 16 MiB"));
    }
    if (ctx.Done() || SteadyClock::now() >= deadline) return Fail(kErrDeadlineExceeded);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(Wrap(Error::FromErrno(errno, "poll"), "read codex app-server"));
    if (ready == 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(Wrap(Error::FromErrno(errno, "read"), "read codex app-server"));
    if (n == 0) {
      // A last line without a line feed still counts.
      if (!buf.empty() && buf.size() <= kMaxReplyLine) {
        if (auto answer = ParseReplyLine(buf)) return std::move(*answer);
      }
      return Fail(
          "codex app-server closed without answering hooks/list (a Codex older than the hooks/list method, or it "
          "failed to start)");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

Result<std::vector<HookEntry>> ListCodexHooks(const task::Context& parent, std::string_view codex_path,
                                              std::string_view home) {
  std::string path(codex_path);
  if (path.find('\0') != std::string::npos) return Fail("refusing to run codex: its path contains a NUL byte");
  if (!path.empty() && path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = fmt::format("{}/{}", cwd, path);
  }
  if (path.empty() || path.front() != '/') {
    return Fail(fmt::format("refusing to run codex at {}: not an absolute path", textfmt::QuoteText(path)));
  }
  task::Context ctx = task::WithTimeout(parent, kListTimeout);
  std::string home_env = fmt::format("HOME={}", home);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
  }
  env.push_back(home_env.data());
  env.push_back(nullptr);
  if (platform::build().is_windows && platform::IsElevated()) {
    return Fail(
        "refusing to run codex from an elevated or LocalSystem process: on Windows the probe cannot run it as the "
        "home's owner, and it will not run the user's binary as SYSTEM");
  }

  // Standard input is a socket so a write to a program that already quit
  // fails with an error instead of a SIGPIPE.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Fail(Wrap(Error::FromErrno(errno, "socketpair"), "codex app-server stdin"));
  }
  Fd in_ours(in[0]), in_theirs(in[1]);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Wrap(Error::FromErrno(errno, "pipe"), "codex app-server stdout"));
  Fd out_ours(out[0]), out_theirs(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_theirs.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string cwd(home);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const platform::CleanSpawnAttr attr;
  std::string arg = "app-server";
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Wrap(Error::FromErrno(rc, fmt::format("fork/exec {}", path)), "start codex app-server"));
  Child child(pid);
  in_theirs.Reset();
  out_theirs.Reset();

  std::string request = RequestLines(home);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(in_ours.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap(Error::FromErrno(errno, "write"), "write to codex app-server"));
    off += static_cast<size_t>(n);
  }
  auto deadline = ctx.Deadline().value_or(SteadyClock::now() + kListTimeout);
  auto entries = ReadHooksList(out_ours.get(), deadline, ctx);
  if (!entries && (Is(entries.error(), kErrDeadlineExceeded) || ctx.Done())) {
    Error cause = ctx.Err().value_or(Error(kErrDeadlineExceeded));
    return Fail(Wrap(cause, "codex app-server did not answer hooks/list in time"));
  }
  return entries;
}

Result<std::vector<HookEntry>> ListHooksForHome(const task::Context& ctx, std::string_view home,
                                                const BinaryResolver& resolve) {
  auto bin = resolve(home);
  if (!bin) return Fail(bin.error());
  return ListCodexHooks(ctx, *bin, home);
}

}  // namespace tovra::codexhooks
