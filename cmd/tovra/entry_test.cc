#include "cmd/tovra/entry.h"

#include "cmd/tovra/approvals_startup.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tovra::cmd {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome Exec(std::vector<std::string> args) {
  SetGrantStepForTesting([](Streams& io) { io.err << ""; });
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  int code = Main(args, io);
  return {code, out.str(), err.str()};
}

std::string Usage() {
  std::ostringstream s;
  PrintUsage(s);
  return s.str();
}

TEST(Entry, BareProgramPrintsUsageAndSucceeds) {
  Outcome r = Exec({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Usage());
  EXPECT_TRUE(r.err.starts_with("Usage: tovra <command> [flags]\n\nCommands:\n  daemon      runs as the system daemon"));
  EXPECT_NE(r.err.find("\n  version     prints the version\n"), std::string::npos);
  EXPECT_EQ(r.err.find("  env "), std::string::npos);
  EXPECT_EQ(r.err.find("print-path"), std::string::npos);
  EXPECT_EQ(r.err.find("--version"), std::string::npos);
}

TEST(Entry, UnknownWordsQuoteTheWordThenUsage) {
  const std::vector<std::string> words = {
      "help", "-h", "--help", "Status", "x", "statusstatusstatusst1" /* 21 bytes */,
      "approvals", "versionx", "tab\tword",
  };
  for (const std::string& w : words) {
    std::vector<std::string> args = {w};
    if (w == "approvals") args.push_back("other");
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 1) << w;
    EXPECT_EQ(r.out, "") << w;
    std::string quoted = w == "tab\tword" ? "\"tab\\tword\"" : "\"" + w + "\"";
    EXPECT_EQ(r.err, "tovra: unknown command " + quoted + "\n\n" + Usage()) << w;
  }
}

TEST(Entry, GrantStepRunsBeforeTheCommandButNotForApprovals) {
  std::vector<std::string> order;
  SetGrantStepForTesting([&](Streams&) { order.push_back("grant"); });
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  EXPECT_EQ(Main({"version"}, io), 0);
  EXPECT_EQ(order, std::vector<std::string>{"grant"});
  EXPECT_NE(Main({"approvals", "list"}, io), 0);
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(Main({}, io), 0);
  EXPECT_EQ(order.size(), 2u);
}

TEST(Entry, ApprovalsAloneIsUnknown) {
  Outcome r = Exec({"approvals"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("tovra: unknown command \"approvals\"\n\n"));
}

TEST(Entry, VersionBothSpellings) {
  for (const char* w : {"version", "--version"}) {
    Outcome r = Exec({w, "ignored"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "v1.1.29\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, EnvPrintsDeprecationLines) {
  Outcome r = Exec({"env"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "The 'env' command is deprecated.\n"
            "Traffic routing needs no shell wrappers: the network extension routes it on macOS,\n"
            "the system proxy on Windows and Linux. Run 'tovra status' to verify.\n");
}

TEST(Entry, DaemonRefusesTokenArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"daemon", "--token"},
                                        {"daemon", "--port", "1", "--token=abc"},
                                        {"daemon", "--token="}}) {
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "tovra daemon: --token is refused (the token would be visible in ps to every local user for as long "
              "as the process runs). Use `token:` in /etc/tovra/config.yaml (--config <file>) or the "
              "TOVRA_DEPLOY_TOKEN environment variable.\n");
  }
}

TEST(Entry, InitContainerRefusedOnThisBuild) {
  Outcome r = Exec({"init-container", "--anything"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tovra-init: refused: init-container runs only on Linux (the agent container)\n");
}

TEST(Entry, LaterCommandsFailWithOneLine) {
  for (const char* w : {"setup", "msi-register-hooks", "watch", "tokens"}) {
    Outcome r = Exec({w});
    EXPECT_NE(r.code, 0) << w;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << w;
    EXPECT_NE(r.err.find(w), std::string::npos) << w;
  }
  Outcome r = Exec({"approvals", "list"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("approvals list"), std::string::npos);
}

}  // namespace
}  // namespace tovra::cmd
