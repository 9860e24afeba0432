#include "internal/testutil/run_as.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>

#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::testutil {

RunOutcome RunAs(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& dir, const std::string& in_path) {
  const std::filesystem::path out = dir / "run.out", err = dir / "run.err";
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int i = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    if (o < 0 || e < 0 || i < 0) _exit(126);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) _exit(124);
    if (uid != 0) {
      const gid_t g = uid;
      if (::setgroups(1, &g) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(125);
    }
    ::execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  RunOutcome r;
  if (pid < 0) return r;
  r.code = WaitExit(pid, std::chrono::seconds(60));
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

void OwnTree(const std::filesystem::path& top, uid_t uid) {
  ::lchown(top.c_str(), uid, uid);
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), uid, uid);
}

}  // namespace tovra::testutil
