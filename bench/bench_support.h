// Pieces more than one benchmark uses: the source-like text of the large
// payloads and the runner of a Node peer.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace tovra::bench {

// About target bytes of source text: quotes, backslashes, tabs, newlines and
// some non-ASCII, in the proportions of real code.
inline std::string SourceBody(std::size_t target) {
  static const char* const kLines[] = {
      "#include \"internal/json/document.h\"",
      "// Parses the hook input; see the caf\xC3\xA9 notes \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9 of rules.",
      "static int handle(struct server *s, struct request *r) {",
      "\tif (json_decode(r->body, r->body_len, &req) != 0) {",
      "\t\treply_error(s, r, 400, \"bad request: %s\", json_last_error());",
      "\t\treturn -1;",
      "\t}",
      "\tchar *path = replace_all(req.path, \"\\\\\", \"/\"); /* Windows paths */",
      "\tregcomp(&re, \"^[a-z]+\\.(c|ts|py)$\", REG_EXTENDED);",
      "\tsyslog(LOG_INFO, \"user=%s path=%s size=%zu\\n\", req.user, path, req.body_len);",
      "\tconst char *msg = \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x9A\x80 \xE2\x82\xAC" "100\";",
      "\tfor (size_t i = 0; i < n_items; i++) { total += items[i].price * 1.25; }",
      "",
      "    def render(self, ctx):  # <b>bold</b> & more",
      "        return f\"{ctx['name']!r}: {ctx.get('value', 0):>8.2f}\"",
      "}",
  };
  std::string out;
  std::size_t i = 0;
  while (out.size() < target) {
    out += kLines[i % (sizeof kLines / sizeof kLines[0])];
    out += '\n';
    ++i;
  }
  return out;
}

// What a Node peer printed, or why it could not be had.
struct PeerRun {
  std::string out;
  std::string error;  // empty when the peer ran and exited 0
};

// Writes input to a temporary file, runs `node script package_dir <file>` and
// reads its standard output. what names the input in the error texts
// ("could not write the <what>"); peer names the peer ("the <peer> peer
// failed (exit N)").
inline PeerRun RunNodePeer(const std::string& script, const std::string& package_dir, const std::string& input,
                           const std::string& what, const std::string& peer) {
  PeerRun r;
  char path[] = "/tmp/tovra_bench_peer_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    r.error = "could not write the " + what;
    return r;
  }
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) r.error = "short write";
  close(fd);
  const std::string cmd = "node " + script + " " + package_dir + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  for (std::size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int rc = p != nullptr ? pclose(p) : -1;
  unlink(path);
  if (rc != 0 && r.error.empty()) r.error = "the " + peer + " peer failed (exit " + std::to_string(rc) + ")";
  return r;
}

}  // namespace tovra::bench
