// Checks the parser against the shell itself: every command of the corpus
// must be accepted by both or refused by both.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shellsyntax/corpus_for_test.h"
#include "internal/shellsyntax/parser.h"

namespace tovra::shellsyntax {
namespace {

constexpr const char* kBash = "/bin/bash";

struct ShellVerdict {
  bool ran = false;
  bool accepted = false;
  std::string stderr_text;
};

// Runs bash -O extglob -n with the text on standard input (no shell command
// line is built from the text) and reads its verdict: accepted when it exits
// 0 and writes nothing but warnings (some syntax errors are only reported on
// standard error).
ShellVerdict AskBash(const std::string& text) {
  ShellVerdict v;
  int in[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return v;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return v;
  }
  pid_t pid = fork();
  if (pid < 0) return v;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    char* const argv[] = {const_cast<char*>("bash"), const_cast<char*>("-O"), const_cast<char*>("extglob"),
                          const_cast<char*>("-n"), nullptr};
    char* const envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};
    execve(kBash, argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  bool in_open = true;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{err[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, 10000) <= 0) break;
    if (in_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = off < text.size() ? write(in[1], text.data() + off, text.size() - off) : 0;
      if (n > 0) off += static_cast<size_t>(n);
      if (n <= 0 || off >= text.size()) {
        close(in[1]);
        in_open = false;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      v.stderr_text.append(buf, static_cast<size_t>(n));
    }
  }
  if (in_open) close(in[1]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return v;
  v.ran = true;
  bool only_warnings = true;
  size_t start = 0;
  while (start < v.stderr_text.size()) {
    size_t nl = v.stderr_text.find('\n', start);
    std::string line = v.stderr_text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.find("warning:") == std::string::npos) only_warnings = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  v.accepted = WEXITSTATUS(status) == 0 && only_warnings;
  return v;
}

TEST(DifferentialTest, AgreesWithBashOnTheCorpus) {
  if (access(kBash, X_OK) != 0) GTEST_SKIP() << "no " << kBash << " to compare with";
  ShellVerdict probe = AskBash("echo ok");
  if (!probe.ran || !probe.accepted) GTEST_SKIP() << "bash -O extglob -n does not run here: " << probe.stderr_text;
  auto corpus = testing::LoadCorpus(testing::CorpusPath());
  ASSERT_GT(corpus.size(), 300u);
  int accepted = 0;
  int refused = 0;
  for (const auto& entry : corpus) {
    ShellVerdict bash = AskBash(entry.text);
    ASSERT_TRUE(bash.ran) << entry.text;
    Program prog;
    SyntaxError err;
    bool ours = ParseInto(entry.text, Limits{}, &prog, &err);
    if (entry.strict) {
      EXPECT_TRUE(bash.accepted) << "bash now refuses a text marked ?strict: " << entry.text;
      EXPECT_FALSE(ours) << entry.text;
      continue;
    }
    EXPECT_EQ(ours, bash.accepted) << entry.text << "\nbash: " << bash.stderr_text << "\nours: "
                                   << (ours ? "accepted" : err.Text());
    (ours ? accepted : refused)++;
  }
  // The corpus holds both sides in strength.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(refused, 60);
}

}  // namespace
}  // namespace tovra::shellsyntax
