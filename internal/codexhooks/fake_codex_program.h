// Test support: a stand-in for the Codex program, a small Python program that
// speaks the app server's side of the hooks/list exchange. Tests write it
// where the harness binary resolution looks (<home>/.local/bin/codex) and
// never run a real Codex.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovra::codexhooks::testing {

struct FakeCodex {
  // "answer": lists `hooks` (a JSON array of entries);
  // "file": lists every handler of $HOME/.codex/hooks.json with `trust` as
  //   its status, followed by `hooks`;
  // "error": answers hooks/list with an error object;
  // "silent": starts a sleeping child (its pid goes to `log`), never answers;
  // "exit": quits at once without reading.
  std::string mode = "answer";
  std::string hooks = "[]";
  std::string trust = "untrusted";
  // Where the program records its argv, working folder, HOME and the lines
  // it read (JSON); empty: nowhere.
  std::string log;
};

inline std::string PyString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

inline void WriteFakeCodex(const std::filesystem::path& path, const FakeCodex& fake) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "#!/usr/bin/python3\n"
    << "import json, os, sys, time\n"
    << "MODE = " << PyString(fake.mode) << "\n"
    << "HOOKS = json.loads(" << PyString(fake.hooks) << ")\n"
    << "TRUST = " << PyString(fake.trust) << "\n"
    << "LOG = " << PyString(fake.log) << "\n"
    << R"PY(seen = {"argv": sys.argv[1:], "cwd": os.getcwd(), "home": os.environ.get("HOME", ""), "lines": []}
def save():
    if LOG:
        with open(LOG, "w") as f:
            json.dump(seen, f)
save()
if MODE == "exit":
    sys.exit(0)
if MODE == "silent":
    pid = os.fork()
    if pid == 0:
        time.sleep(120)
        os._exit(0)
    seen["child"] = pid
    save()
    time.sleep(120)
    sys.exit(0)
def snake(name):
    out = ""
    for i, c in enumerate(name):
        if c.isupper():
            out += ("_" if i else "") + c.lower()
        else:
            out += c
    return out
def from_file():
    path = os.path.join(os.environ["HOME"], ".codex", "hooks.json")
    try:
        with open(path) as f:
            doc = json.load(f)
    except Exception:
        return []
    out = []
    hooks = doc.get("hooks") if isinstance(doc, dict) else None
    if not isinstance(hooks, dict):
        return out
    for event, groups in hooks.items():
        if not isinstance(groups, list):
            continue
        for i, g in enumerate(groups):
            if not isinstance(g, dict) or not isinstance(g.get("hooks"), list):
                continue
            for j, h in enumerate(g["hooks"]):
                if not isinstance(h, dict):
                    continue
                out.append({"key": "%s:%s:%d:%d" % (path, snake(event), i, j),
                            "eventName": event[0].lower() + event[1:], "command": h.get("command", ""),
                            "trustStatus": TRUST, "source": "user", "isManaged": False, "enabled": True,
                            "timeoutSec": h.get("timeout", 600) if isinstance(h.get("timeout"), int) else 600})
    return out
for line in sys.stdin:
    seen["lines"].append(line.rstrip("\n"))
    save()
    try:
        msg = json.loads(line)
    except Exception:
        continue
    if msg.get("id") == 1:
        print(json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"userAgent": "fake"}}), flush=True)
        print(json.dumps({"jsonrpc": "2.0", "method": "notice", "params": {}}), flush=True)
    elif msg.get("id") == 2:
        if MODE == "error":
            print(json.dumps({"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "no such method"}}), flush=True)
        else:
            listed = (from_file() if MODE == "file" else []) + HOOKS
            print(json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"data": [{"cwd": seen["home"], "hooks": listed}]}}), flush=True)
)PY";
  f.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

}  // namespace tovra::codexhooks::testing
