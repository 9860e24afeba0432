// BM_HeldCallAllowedAtOnceVsNoHold: the built hook program on Claude Code's
// PreToolUse, run as an unprivileged user with a hold budget, against the
// daemon's hook lane in this process (intake, verdict pipeline with the
// approval runtime's step, the approval waiter) and a helper delivery that
// allows every prompt the moment it is shown. Alternated in one run: a call
// whose tool input was cut (held, then allowed) and the same call uncut
// (answered at once, no hold). Counters: the medians held_us and plain_us
// and their difference added_us (goal: under 15 ms). Needs root.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/approval/presence/test_signer.h"
#include "internal/approval/presence/verify.h"
#include "internal/daemon/approval_step_wiring.h"
#include "internal/daemon/approval_waiter.h"
#include "internal/daemon/approval_wiring.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/hooklistener/listener.h"
#include "internal/hooklog/hooklog.h"
#include "internal/hookverdict/judges.h"
#include "internal/hookverdict/pipeline.h"
#include "internal/log/log.h"
#include "pkg/hookwire/bound.h"

namespace {

using namespace tovra;

constexpr uid_t kNobody = 65534;
constexpr const char* kPipe = "\\\\.\\pipe\\tovra-hook";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A machine of its own: ProgramData, ProgramFiles with the managed tier that
// makes a 20-second hold safe, a home; every folder reachable by the hook's
// user.
std::string Machine() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/approvalholdbench.XXXXXX";
    std::string r = ::mkdtemp(tmpl);
    for (const char* d : {"", "/pd", "/pf", "/pf/ClaudeCode", "/home", "/users", "/spool", "/data"}) {
      std::filesystem::create_directories(r + d);
      ::chmod((r + d).c_str(), 0755);
    }
    ::chmod((r + "/spool").c_str(), 0777);
    ::setenv("ProgramData", (r + "/pd").c_str(), 1);
    ::setenv("ProgramFiles", (r + "/pf").c_str(), 1);
    ::setenv("TOVRA_USER_PROFILES", (r + "/users").c_str(), 1);
    ::setenv("HOME", (r + "/home").c_str(), 1);
    ::setenv("TOVRA_CLAUDE_MANAGED_DIR", (r + "/pf/ClaudeCode").c_str(), 1);
    ::setenv("TOVRA_HOOK_UNEVALUATED_DIR", (r + "/spool").c_str(), 1);
    ::setenv("TOVRA_HOOK_SOCKET", kPipe, 1);
    Write(r + "/pf/ClaudeCode/managed-settings.json",
          R"({"allowManagedHooksOnly":true,"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
          R"({"type":"command","command":"tovra-hook --claude --enforce --hold-budget=20","timeout":35}]}]}})",
          0644);
    return r;
  }();
  return root;
}

struct AllUnlocked final : approval::runtime::SessionLocks {
  bool ActiveUnlocked(std::string_view) override { return true; }
};

// Allows every prompt at once, with a presence proof of the pinned key.
class AllowingDelivery final : public approval::runtime::HelperDelivery {
 public:
  explicit AllowingDelivery(const approval::presence::testing::TestKey& key) : key_(key) {}
  ~AllowingDelivery() override { JoinAll(); }
  approval::Broker* broker = nullptr;
  bool HasDeliverableHelper(std::string_view, std::string_view) override { return true; }
  void DeliverPrompt(const approval::View& v) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, v] {
      const approval::Approver who{"", v.req.digest_input.console_user, v.req.os_session, "", ""};
      const approval::Proof proof{"ES256", key_.Sign(approval::presence::Message(v.id, v.challenge))};
      if (broker->Decide(v.id, "allow", "", proof, who)) allowed.fetch_add(1);
    });
  }
  void CancelPrompt(std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view) override {}
  void JoinAll() {
    std::vector<std::thread> t;
    {
      std::lock_guard lock(mu_);
      t.swap(threads_);
    }
    for (auto& x : t) x.join();
  }
  std::atomic<int> allowed{0};

 private:
  const approval::presence::testing::TestKey& key_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

struct HookLane {
  hooklistener::Intake intake;
  std::shared_ptr<hookverdict::Pipeline> pipeline;
  std::shared_ptr<daemon::ApprovalBrokerRuntime> rt;
  std::unique_ptr<hooklistener::Listener> listener;
  task::Context lane = task::WithCancel(task::Background());
  bool ok = false;

  explicit HookLane(std::shared_ptr<AllowingDelivery> delivery, const approval::presence::testing::TestKey& key) {
    hookverdict::PipelineOptions po;
    po.hook_enforce = true;
    pipeline = std::make_shared<hookverdict::Pipeline>(po);
    auto kp = crypto::GenerateKeyPair();
    if (!kp) return;
    auto dk = std::make_shared<const crypto::KeyPair>(std::move(*kp));
    rt = std::make_shared<daemon::ApprovalBrokerRuntime>(Machine() + "/data", [dk] { return dk; });
    rt->SetDelivery(delivery);
    rt->SetSessionLocks(std::make_shared<AllUnlocked>());
    rt->SetPolicyWatch(false);
    rt->SetRecheck([p = pipeline](const approval::RecheckInput& in) { return daemon::RecheckWith(*p, false, in); });
    rt->Start(lane);
    if (!rt->broker() || !rt->keys() || !rt->keys()->Enroll("nobody", "ES256", key.SPKI(), true)) return;
    delivery->broker = rt->broker();
    auto judges = std::make_shared<hookverdict::PipelineJudges>(pipeline, nullptr);
    judges->SetStepFor([r = rt, p = pipeline](const std::shared_ptr<hookpipe::Conn>& conn,
                                              const hookadmit::HookPeer& peer) {
      return daemon::ApprovalStepFor(r, p, false, nullptr, conn, peer);
    });
    intake.judges = judges;
    intake.approval = daemon::NewApprovalWaitServer(rt);
    listener = std::make_unique<hooklistener::Listener>(intake);
    ok = listener->Start(lane, kPipe);
  }
  ~HookLane() {
    lane.Cancel();
    if (listener) listener->Stop();
    if (rt) rt->Stop();
  }
};

// One hook run as the unprivileged user; its exit status.
int RunHook(const std::string& input_path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input_path.c_str(), O_RDONLY), null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
    char* argv[] = {const_cast<char*>(TOVRA_HOOK_BINARY), const_cast<char*>("--claude"),
                    const_cast<char*>("--enforce"),       const_cast<char*>("--hold-budget=20"),
                    const_cast<char*>("--socket"),        const_cast<char*>(kPipe),
                    nullptr};
    ::execv(argv[0], argv);
    ::_exit(122);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double MicrosOf(const std::string& input_path, int* code) {
  const auto t0 = std::chrono::steady_clock::now();
  *code = RunHook(input_path);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_HeldCallAllowedAtOnceVsNoHold(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to run the hook under another uid");
    return;
  }
  const std::string root = Machine();
  log::SetLevel("error");
  hooklog::SetSinkForTesting([](std::string_view) {});
  drops::SetDefault(std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1)));
  const std::string sample = ReadAll(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
  std::string cut = sample;
  const std::string desc = "Run the command the test asked for";
  cut.replace(cut.find(desc), desc.size(), "Run the comm" + std::string(hookwire::kTruncatedMarker));
  Write(root + "/plain.json", sample, 0644);
  Write(root + "/cut.json", cut, 0644);

  auto key = approval::presence::testing::TestKey::Generate("ES256");
  auto delivery = std::make_shared<AllowingDelivery>(key);
  HookLane lane(delivery, key);
  if (!lane.ok) {
    state.SkipWithError("the hook lane did not start");
    return;
  }
  std::vector<double> held, plain;
  int bad = 0;
  for (auto _ : state) {
    int code = 0;
    plain.push_back(MicrosOf(root + "/plain.json", &code));
    if (code != 0) ++bad;
    held.push_back(MicrosOf(root + "/cut.json", &code));
    if (code != 0) ++bad;
  }
  delivery->JoinAll();
  const double h = Median(held), p = Median(plain);
  state.counters["held_us"] = h;
  state.counters["plain_us"] = p;
  state.counters["added_us"] = h - p;
  state.counters["allowed"] = delivery->allowed.load();
  state.counters["failed_runs"] = bad;
}
BENCHMARK(BM_HeldCallAllowedAtOnceVsNoHold)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
