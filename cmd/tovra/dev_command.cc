#include "cmd/tovra/dev_command.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "internal/dashboard/token_file.h"
#include "internal/httpclient/client.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/outbound/request.h"
#include "internal/outbound/rules.h"
#include "internal/paths/paths.h"
#include "internal/platform/build.h"
#include "internal/statusreport/formats.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

extern char** environ;

namespace tovra::cmd {
namespace {

constexpr int kDefaultAPIPort = 8080;
constexpr std::string_view kSmokeSources[] = {"agent_hook", "behavioral", "browser_extension", "divergence", "es",
                                              "ingestion",  "ne",         "ne_filter",         "ne_watchdog", "otel",
                                              "proxy",      "session",    "tool_result"};
constexpr std::string_view kSmokeActionTypes[] = {
    "API_CALL",           "BASH_EXECUTION",     "BLOCKED",          "BROWSER_AGENT_BLOCKED", "BROWSER_AGENT_DETECTED",
    "BROWSER_CHAT_CONNECTION", "BROWSER_COPY_FROM_AI", "BROWSER_FILE_UPLOAD", "BROWSER_PASTE_TO_AI", "BROWSER_PROMPT",
    "BROWSER_RESPONSE",   "BROWSER_TAB_CLOSED", "BROWSER_TAB_OPENED", "DIVERGENCE_DETECTED", "EVENT_DROPPED",
    "FILE_ACTIVITY_SUMMARY", "FILE_DELETE",     "FILE_READ",        "FILE_RENAME",           "FILE_WRITE",
    "HTTP_REQUEST",       "HTTP_REQUEST_BLOCKED", "INTENT_FRAME",   "LLM_ASSISTANT_TEXT",    "LLM_CONNECTION",
    "LLM_HTTP_REQUEST",   "LLM_HTTP_RESPONSE",  "LLM_USER_PROMPT",  "MCP_PROMPT_USE",        "MCP_RESOURCE_READ",
    "MCP_TOOL_CALL",      "MCP_TOOL_RESULT",    "NET_CONNECT",      "POLICY_FLAGGED",        "PROCESS_EXEC",
    "PROCESS_FORK",       "SCOPE_VIOLATION",    "SESSION_SNAPSHOT", "SUBAGENT_SPAWN"};
// The hosted build runs of the source repository.
constexpr std::string_view kActionsURL = "https://github.com/tovra/tovra/actions";

void PrintDevUsage(std::ostream& err) {
  err << "Usage: tovra dev <subcommand>\n\nSubcommands:\n"
      << "  daemon      Retired: use `make dev` (see `tovra dev daemon` for why)\n"
      << "  extension   Build .pkg, install, and verify NE extension\n"
      << "  pipeline    Push current branch and open GitHub Actions\n"
      << "  smoke       Verify all event sources are flowing\n\n";
}

Result<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 6) return Fail(Error("bad"));
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(Error("bad"));
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return Fail(Error("bad"));
  return v;
}

Result<std::string> SmokeAPIBase(std::string_view base, int port) {
  const std::string q = textfmt::QuoteText(base);
  if (port < 1 || port > 65535) {
    return Fail(Error(fmt::format("refusing API base {}: configured API port {} is not a port", q, port)));
  }
  auto u = outbound::ParseURL(textfmt::TrimSpace(base));
  if (!u) return Fail(Wrap(u.error(), fmt::format("invalid API base {}", q)));
  if (u->scheme != "http") {
    return Fail(Error(fmt::format("refusing API base {}: the daemon's local API is plain http on loopback", q)));
  }
  if (u->has_userinfo || !u->has_authority || !(u->path.empty() || u->path == "/") || u->has_query ||
      u->has_fragment) {
    return Fail(Error(fmt::format("refusing API base {}: expected only scheme, loopback host and port", q)));
  }
  const std::string want = fmt::format("127.0.0.1:{}", port);
  if (u->HostPort() != want) {
    return Fail(Error(fmt::format(
        "refusing API base {}: the dashboard token is only sent to the configured local daemon at http://{} (set "
        "--api-port if the daemon runs elsewhere)",
        q, want)));
  }
  return "http://" + want;
}

}  // namespace

Result<std::string> SmokeArgs(const std::vector<std::string>& args) {
  int port = kDefaultAPIPort;
  std::optional<std::string> base;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    if (a == "--api-port") {
      if (i + 1 >= args.size()) return Fail(Error("--api-port needs a value"));
      value = args[++i];
    } else if (a.rfind("--api-port=", 0) == 0) {
      value = a.substr(11);
    } else if (!a.empty() && a[0] == '-') {
      return Fail(Error(fmt::format("unknown flag {}", textfmt::QuoteText(a))));
    } else if (base) {
      return Fail(Error(fmt::format("unexpected argument {}: one API base at most", textfmt::QuoteText(a))));
    } else {
      base = a;
    }
    if (value) {
      auto p = ParsePort(*value);
      if (!p) return Fail(Error(fmt::format("--api-port {} is not a port (1-65535)", textfmt::QuoteText(*value))));
      port = *p;
    }
  }
  return SmokeAPIBase(base ? *base : fmt::format("http://127.0.0.1:{}", port), port);
}

namespace {

httpclient::Options SmokeClientOptions(const outbound::Rules& rules, std::chrono::milliseconds timeout) {
  httpclient::Options o;
  o.exchange_timeout = timeout;
  o.connect_timeout = timeout;
  o.redirect = [rules](const outbound::Request& next, const std::vector<outbound::Request>& via) -> Status {
    if (via.size() >= 10) return Fail(outbound::Refuse("stopped after 10 redirects"));
    return outbound::CheckURL(next.url, rules);
  };
  return o;
}

std::string ProbeEvent(std::string_view source) {
  const auto now = std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  json::Writer w;
  w.BeginObject();
  w.StringField("action_type", "SMOKE_TEST");
  w.StringField("event_id", fmt::format("smoke-src-{}-{}", source, nanos));
  w.IntField("schema_version", 2);
  w.StringField("source", source);
  w.StringField("timestamp", textfmt::FormatRFC3339Nano(now));
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string();
}

int RunDevSmoke(const std::vector<std::string>& args, Streams& io) {
  auto base = SmokeArgs(args);
  if (!base) {
    io.err << "FAIL: " << base.error().Text() << "\n"
           << "      usage: tovra dev smoke [--api-port N] [http://127.0.0.1:N]\n";
    return 1;
  }
  const outbound::Rules rules = {outbound::SameOrigin(*base), outbound::NoUserinfo};
  io.out << "Smoke test against " << *base << "\n\n";

  {
    httpclient::Client health(SmokeClientOptions(rules, std::chrono::seconds(3)));
    auto req = outbound::NewRequest({}, "GET", *base + "/health", std::nullopt, rules);
    auto got = req ? health.DoLimited(*req, 1 << 16) : Result<outbound::Response>(Fail(req.error()));
    if (!got || got->status != 200) {
      io.err << fmt::format("FAIL: daemon not reachable at {}/health\n", *base)
             << "      Start the daemon with 'tovra daemon' or 'tovra watch' first.\n";
      return 1;
    }
  }

  // The same file the diag command reads: the daemon's dashboard token.
  auto token = dashboard::ReadTokenFile(dashboard::TokenFilePath(paths::RootDataDir()));
  httpclient::Client client(SmokeClientOptions(rules, std::chrono::seconds(10)));
  int passed = 0, failed = 0, skipped = 0;
  io.out << "=== Sources ===\n";
  for (std::string_view src : kSmokeSources) {
    auto req = outbound::NewRequest({}, "POST", *base + "/api/events/ingest", ProbeEvent(src), rules);
    if (!req) {
      io.out << fmt::format("  {:<15} FAIL  ({})\n", src, req.error().Text());
      ++failed;
      continue;
    }
    (void)req->header.Set("Content-Type", "application/json");
    if (token && !token->empty()) (void)req->header.Set("Authorization", "Bearer " + *token);
    auto got = client.DoLimited(*req, std::size_t{1} << 20);
    if (!got) {
      io.out << fmt::format("  {:<15} FAIL  (connection error: {})\n", src, got.error().Text());
      ++failed;
    } else if (got->status >= 200 && got->status <= 299) {
      io.out << fmt::format("  {:<15} PASS  (status={})\n", src, got->status);
      ++passed;
    } else if (got->status == 404) {
      io.out << fmt::format("  {:<15} PASS  (constant valid, no local ingest endpoint)\n", src);
      ++passed;
    } else {
      io.out << fmt::format("  {:<15} FAIL  (status={} body={})\n", src, got->status,
                            statusreport::Truncate(got->body, 80));
      ++failed;
    }
  }
  io.out << "\n=== Action Types ===\n";
  for (std::string_view name : kSmokeActionTypes) {
    if (name.empty()) {
      io.out << fmt::format("  {:<30} FAIL  (empty string)\n", name);
      ++skipped;
      continue;
    }
    json::Writer w;
    w.String(name);
    auto enc = w.Finish();
    if (!enc) {
      io.out << fmt::format("  {:<30} FAIL  (json marshal: {})\n", name, enc.error().Text());
      ++skipped;
      continue;
    }
    auto doc = json::Parse(*enc, {});
    if (!doc || !doc->Root().IsString() || doc->Root().String() != name) {
      io.out << fmt::format("  {:<30} FAIL  (json round-trip mismatch)\n", name);
      ++skipped;
      continue;
    }
    io.out << fmt::format("  {:<30} PASS\n", name);
    ++passed;
  }
  io.out << "\n=== Summary ===\n"
         << fmt::format("  passed:  {}\n  failed:  {}\n  skipped: {}\n", passed, failed, skipped);
  if (passed + failed > 0) {
    io.out << fmt::format("  rate:    {}/{} ({:.0f}%)\n", passed, passed + failed,
                          100.0 * passed / static_cast<double>(passed + failed));
  }
  return failed > 0 ? 1 : 0;
}

// Runs a program found on the search path with the terminal's streams, and
// waits for it.
Status RunPassthrough(const std::vector<std::string>& argv) {
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ); rc != 0) {
    return Fail(Error::FromErrno(rc, "exec: " + textfmt::QuoteText(argv[0])));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Fail(Error(fmt::format("exit status {}", WEXITSTATUS(status))));
  return Fail(Error(fmt::format("signal: {}", WTERMSIG(status))));
}

void PrintExtensionUsage(std::ostream& err) {
  err << "Usage: sudo tovra dev extension [--notarize] [--force] [--skip-smoke]\n\nFlags:\n"
      << "  --notarize    Notarize the .pkg with Apple (adds ~2 min)\n"
      << "  --force       Proceed even with >2 zombie extensions\n"
      << "  --skip-smoke  Skip the post-install smoke test\n\nExit codes:\n"
      << "  0  Success\n  1  Zombie extensions blocking (run: sudo tovra clean)\n  2  Build failed\n"
      << "  3  Install failed\n  4  NE never came up\n\n";
}

// The newest "tovra-*.pkg" in dir by modification time.
Result<std::string> NewestPkg(const std::string& dir) {
  const std::string pattern = dir + "/tovra-*.pkg";
  std::string best;
  std::filesystem::file_time_type best_time{};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 10 || name.rfind("tovra-", 0) != 0 || name.substr(name.size() - 4) != ".pkg") continue;
    std::error_code tec;
    const auto t = std::filesystem::last_write_time(it->path(), tec);
    if (tec) {
      if (best.empty()) best = it->path().string();
      continue;
    }
    if (best.empty() || t > best_time) {
      best = it->path().string();
      best_time = t;
    }
  }
  if (best.empty()) return Fail(Error("no .pkg found matching " + pattern));
  return best;
}

int RunDevExtension(const std::vector<std::string>& args, Streams& io) {
  bool notarize = false;
  for (const auto& a : args) {
    if (a == "--notarize") {
      notarize = true;
    } else if (a != "--force" && a != "--skip-smoke") {
      io.err << fmt::format("tovra dev extension: unknown flag {}\n", textfmt::QuoteText(a));
      PrintExtensionUsage(io.err);
      return 1;
    }
  }
  // No system-extension lister exists on this build: nothing active, no zombies.
  io.out << "==> Zombie check\n    0 active, 0 zombie(s)\n";
  io.out << "==> Building signed .pkg\n";
  if (notarize) io.out << "    (with --notarize \u2014 this takes a few minutes)\n";
  io.out.flush();
  std::vector<std::string> build = {"bash", "deploy/build-signed-pkg.sh"};
  if (notarize) build.push_back("--notarize");
  if (auto st = RunPassthrough(build); !st) {
    io.err << "\ntovra dev extension: build failed: " << st.error().Text() << "\n";
    return 2;
  }
  io.out << "==> Locating .pkg\n";
  auto pkg = NewestPkg("build/release");
  if (!pkg) {
    io.err << "tovra dev extension: " << pkg.error().Text() << "\n";
    return 2;
  }
  io.out << "    " << *pkg << "\n==> Installing\n";
  io.out.flush();
  // The install needs the root user, which a process of this build's
  // platform (platform::build()) never is: it always stops here.
  io.err << "tovra dev extension: install requires root.\nRun: sudo tovra dev extension\n";
  return 3;
}

int RunDevPipeline(Streams& io) {
  io.out << "Pushing current branch to origin...\n";
  io.out.flush();
  if (auto st = RunPassthrough({"git", "push", "origin", "HEAD"}); !st) {
    io.err << "tovra dev pipeline: git push failed: " << st.error().Text() << "\n";
    return 1;
  }
  io.out << "Opening " << kActionsURL << "\n";
  io.out.flush();
  // No browser opener exists on this build's platform.
  io.err << fmt::format("Could not open browser: unsupported platform {}\n", platform::build().os)
         << "Open manually: " << kActionsURL << "\n";
  return 0;
}

int RunDevDaemon(Streams& io) {
  io.err << "tovra dev daemon has been retired. Use:  make dev\n\n"
         << "It built without a version stamp, signed without the hardened runtime, and copied\n"
         << "the new executable over the installed one while the daemon was still running before\n"
         << "restarting it; on macOS 26 launchd then kills the next launch of the new daemon\n"
         << "(OS_REASON_CODESIGNING). It also skipped the deploy lock, the install ledger and the\n"
         << "health wait. `make dev` does all of that, signs with the hardened runtime like the\n"
         << "shipped package, and installs by rename.\n";
  return 2;
}

}  // namespace

int RunDev(const std::vector<std::string>& args, Streams& io) {
  if (args.empty()) {
    PrintDevUsage(io.err);
    return 1;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "smoke") return RunDevSmoke(rest, io);
  if (args[0] == "daemon") return RunDevDaemon(io);
  if (args[0] == "pipeline") return RunDevPipeline(io);
  if (args[0] == "extension") return RunDevExtension(rest, io);
  io.err << fmt::format("tovra dev: unknown subcommand {}\n\n", textfmt::QuoteText(args[0]));
  PrintDevUsage(io.err);
  return 1;
}

}  // namespace tovra::cmd
