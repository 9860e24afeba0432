// The tray helper's stand-in. Its behaviour comes from files in
// <ProgramData>/tray-standin/ (the launcher passes ProgramData on):
//   key.pem   its ES256 presence key (made on first use)
//   mode      "serve" (default), "exit" (exit at once with code 3), or
//             "exec <path>" (run the image at path in its place first)
//   decision  "allow", "deny [guidance]" or "none" (default): what it
//             answers to a request
//   log       what it received, one line per frame (appended)
// It reconnects while the pipe exists and gives up after 3 s without one.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "internal/approval/pipe/frame.h"
#include "internal/approval/pipe/messages.h"
#include "internal/approval/pipe/transport.h"
#include "internal/approval/presence/verify.h"
#include "internal/crypto/hex.h"

namespace {

namespace pipe = tovra::approval::pipe;

std::string Dir() {
  const char* pd = std::getenv("ProgramData");
  return std::string(pd != nullptr ? pd : "/var/lib") + "/tray-standin";
}

std::string ReadWord(const std::string& name, std::string fallback) {
  std::ifstream in(Dir() + "/" + name);
  std::string line;
  if (!std::getline(in, line)) return fallback;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line.empty() ? fallback : line;
}

void Log(const std::string& line) {
  const int fd = ::open((Dir() + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string l = fmt::format("{} {}\n", ::getpid(), line);
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

EVP_PKEY* Key() {
  const std::string path = Dir() + "/key.pem";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (k != nullptr) return k;
  }
  EVP_PKEY* k = EVP_EC_gen("P-256");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    FILE* f = ::fdopen(fd, "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  return k;
}

std::string SPKI(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Sign(EVP_PKEY* k, const std::string& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k);
  std::size_t n = 0;
  EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::string sig(n, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// A field of a frame's JSON text, for the log (the stand-in reads little).
std::string Field(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const std::size_t at = body.find(k);
  if (at == std::string::npos) return "";
  std::size_t i = at + k.size();
  if (i < body.size() && body[i] == '"') {
    const std::size_t end = body.find('"', i + 1);
    return body.substr(i + 1, end - i - 1);
  }
  std::size_t end = body.find_first_of(",}", i);
  return body.substr(i, end - i);
}

void Send(pipe::Conn& c, const pipe::Inbound& m) {
  auto body = pipe::Encode(m);
  if (body) (void)pipe::WriteFrame(c, *body, pipe::kHelperInMax);
}

// One connection: the opening, then the frames until the end of the stream.
void Session(pipe::Conn& c, EVP_PKEY* key) {
  auto ch = pipe::ReadFrame(c, pipe::kHelperOutMax);
  if (!ch) return;
  const std::string type = Field(*ch, "type");
  if (type != "challenge") {
    Log("opening " + *ch);
    return;
  }
  auto nonce = tovra::crypto::Base64Decode(Field(*ch, "nonce"));
  pipe::Hello h;
  h.type = "hello";
  h.v = 1;
  h.nonce = nonce ? *nonce : "";
  h.helper_version = "standin-1";
  h.presence_key = pipe::PresenceKey{"ES256", SPKI(key), ""};
  h.notifications_deliverable = true;
  auto hello = pipe::Encode(h);
  if (!hello || !pipe::WriteFrame(c, *hello, pipe::kHelperInMax)) return;
  while (true) {
    auto f = pipe::ReadFrame(c, pipe::kHelperOutMax);
    if (!f) return;
    const std::string t = Field(*f, "type");
    const std::string id = Field(*f, "id");
    if (t == "welcome") {
      Log(fmt::format("welcome enrolled={} reason={}", Field(*f, "enrolled"), Field(*f, "deny_only_reason")));
    } else if (t == "request") {
      Log(fmt::format("request {} tool={} summary={}", id, Field(*f, "tool"), Field(*f, "summary")));
      Send(c, pipe::Inbound{"get", id, "", "", std::nullopt, false, std::nullopt});
    } else if (t == "request_full") {
      Log(fmt::format("request_full {} presentation={}", id, f->find("\"presentation\":{") != std::string::npos));
      const std::string decision = ReadWord("decision", "none");
      if (decision == "allow") {
        auto challenge = tovra::crypto::Base64Decode(Field(*f, "challenge"));
        const std::string msg = tovra::approval::presence::Message(id, challenge ? *challenge : "");
        Send(c, pipe::Inbound{"decide", id, "allow", "", pipe::ProofFrame{"ES256", Sign(key, msg)}, false, std::nullopt});
      } else if (decision == "deny" || decision.starts_with("deny ")) {
        const std::string note = decision.size() > 5 ? decision.substr(5) : "";
        Send(c, pipe::Inbound{"decide", id, "deny", note, std::nullopt, false, std::nullopt});
      }
    } else {
      Log(fmt::format("{} {} {}", t, id, *f));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = ReadWord("mode", "serve");
  const bool execd = argc > 1 && std::string(argv[1]) == "--execd";
  Log(fmt::format("start uid={} mode={} execd={}", ::getuid(), mode, execd));
  if (mode == "exit") return 3;
  if (mode.starts_with("exec ") && !execd) {
    const std::string path = mode.substr(5);
    char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--execd"), nullptr};
    ::execve(path.c_str(), args, environ);
    Log("exec failed");
    return 4;
  }
  EVP_PKEY* key = Key();
  auto last_seen = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_seen < std::chrono::seconds(3)) {
    auto c = pipe::Dial(pipe::kHelperPipe, std::chrono::seconds(1));
    if (!c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Session(**c, key);
    Log("disconnected");
    last_seen = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EVP_PKEY_free(key);
  return 0;
}
