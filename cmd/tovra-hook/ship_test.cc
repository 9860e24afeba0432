#include "cmd/tovra-hook/ship.h"

#include "cmd/tovra-hook/modes.h"
#include "internal/testutil/temp_env.h"

#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tovra::hook {
namespace {

class Throwing final : public adapter::Adapter {
 public:
  explicit Throwing(int how) : how_(how) {}
  std::string_view App() const override { return "throwing"; }
  Result<adapter::Out> Decode(const adapter::In&) const override {
    if (how_ == 0) throw std::bad_alloc();
    if (how_ == 1) throw std::runtime_error("index out of range");
    throw 7;
  }

 private:
  int how_;
};

class ThrowingShape final : public shapes::Emitter {
 public:
  bool CanAsk() const override { return false; }
  shapes::Outcome Emit(const shapes::Decision&) const override { throw std::bad_alloc(); }
  shapes::ID Id() const override { return "throwing"; }
};

TEST(Ship, AFailureInsideAnAdapterIsADecodeError) {
  const std::vector<std::pair<int, std::string>> cases{
      {0, "adapter panicked: std::bad_alloc"},
      {1, "adapter panicked: index out of range"},
      {2, "adapter panicked: unknown exception"},
  };
  for (const auto& [how, want] : cases) {
    auto r = DecodeShip(Throwing(how), adapter::In{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(EmitShip(ThrowingShape(), shapes::Kind::kDeny, "x"), shapes::Outcome{});
}

TEST(Ship, UnattributedOut) {
  manifest::Manifest m;
  m.daemon_platform = "p";
  m.events = {{.name = "Pre", .phase = "pre", .carry_decision = true, .kind = "tool"},
              {.name = "Post", .phase = "post", .carry_decision = true, .kind = "tool"}};
  adapter::OSEnv env;
  env.getwd = []() -> Result<std::string> { return std::string("/nx/wd"); };
  adapter::In in;
  in.env = &env;
  in.anchor = {1, 2, "host", "flag", "u"};
  adapter::Out out = ShipUnattributedOut(m, in);
  EXPECT_EQ(out.raw_event, "Pre");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].tool_name, "Unidentified");
  EXPECT_EQ(out.events[0].cwd, "/nx/wd");
  EXPECT_EQ(out.events[0].user, "u");
  EXPECT_EQ(out.events[0].session_id, "");
  m.events.push_back({.name = "Pre2", .phase = "pre", .carry_decision = true, .kind = "tool"});
  EXPECT_EQ(ShipUnattributedOut(m, in).raw_event, "") << "two deciding pre events: no name";
}

// A standard input that fails before any byte arrived abstains with its
// line; one that fails after some bytes goes on with them.
TEST(Ship, UnreadableStdin) {
  testutil::TempEnv env;
  const std::vector<std::string> args{"--platform", "gemini-cli", "--shape", "gemini", "--enforce", "--pid-scope",
                                      "host", "--socket", env.Path("none.sock").string()};
  BufferIo io;
  io.read_error_ = Error("read /dev/stdin: input/output error");
  HookDeps deps;
  deps.io = &io;
  EXPECT_EQ(RunHook(args, deps), 0);
  EXPECT_EQ(io.out_, "");
  EXPECT_EQ(io.err_, "tovra-hook: gemini-cli read stdin: read /dev/stdin: input/output error\n");

  BufferIo some(R"({"hook_event_name":"AfterAgent","session_id":"s"})");
  some.read_error_ = Error("read /dev/stdin: input/output error");
  deps.io = &some;
  EXPECT_EQ(RunHook(args, deps), 0);
  EXPECT_EQ(some.out_, "");
  EXPECT_EQ(some.err_.find("read stdin"), std::string::npos) << some.err_;
}

}  // namespace
}  // namespace tovra::hook
