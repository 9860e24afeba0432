#include "internal/approval/pipe/handshake.h"

#include <array>

#include <openssl/crypto.h>

#include "internal/approval/digest.h"
#include "internal/approval/pipe/frame.h"

namespace tovra::approval::pipe {

namespace {

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Error frames of the opening are best effort: a failed write is ignored.
void SendError(Conn& c, std::string_view text, std::chrono::milliseconds within) {
  auto body = Encode(ErrorFrame{"", std::string(text)});
  if (!body) return;
  c.SetWriteDeadline(In(within));
  (void)WriteFrame(c, *body, kHelperOutMax);
  c.SetWriteDeadline({});
}

// Every byte compared; the answer is known only at the end.
bool SameNonce(std::string_view a, std::string_view b) {
  if (a.size() != 32 || b.size() != 32) return false;
  return CRYPTO_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace

bool RefusedAtOpening(const Error& e) { return Is(e, kErrEarlyBytes) || Is(e, kErrBadHello); }

Result<Hello> Handshake(Conn& c, const Random& random, const HandshakeTimings& t) {
  // 1. The quiet window.
  c.SetReadDeadline(In(t.quiet));
  std::array<char, 512> early{};
  auto n = c.Read(early);
  if (n && *n > 0) {
    OPENSSL_cleanse(early.data(), early.size());
    SendError(c, kEarlyBytesText, t.error_write);
    return Fail(Error(kErrEarlyBytes));
  }
  if (n) return Fail(Error(hookwire::kErrEOF));
  if (!IsTimeout(n.error())) {
    if (Is(n.error(), kErrClosed)) return Fail(n.error());
    return Fail(WrapAs(Error(kErrEarlyBytes),
                       std::string(kErrEarlyBytes.text) + ": the pre-challenge read failed: " + n.error().Text()));
  }

  // 2. The challenge.
  Result<std::string> nonce = RandomBytes(random, 32);
  if (!nonce || nonce->size() != 32) {
    Error cause = nonce ? Error("short read") : nonce.error();
    return Fail(Wrap(cause, "approval: challenge nonce"));
  }
  auto body = Encode(Challenge{1, *nonce});
  if (!body) return Fail(Wrap(body.error(), "approval: send challenge"));
  c.SetWriteDeadline(In(t.error_write));
  auto sent = WriteFrame(c, *body, kHelperOutMax);
  c.SetWriteDeadline({});
  if (!sent) return Fail(Wrap(sent.error(), "approval: send challenge"));

  // 3. The hello.
  c.SetReadDeadline(In(t.hello));
  auto frame = ReadFrame(c, kHelperInMax);
  if (!frame) {
    if (Is(frame.error(), kErrBadFrame)) {
      return Fail(WrapAs(Error(kErrBadHello), std::string(kErrBadHello.text) + ": " + frame.error().Text()));
    }
    return Fail(frame.error());
  }
  // 4. and 5.
  auto hello = DecodeHello(*frame);
  if (!hello || hello->type != "hello" || hello->v != 1 || !SameNonce(hello->nonce, *nonce)) {
    SendError(c, kBadHelloText, t.error_write);
    return Fail(Error(kErrBadHello));
  }
  c.SetDeadline({});
  return std::move(*hello);
}

}  // namespace tovra::approval::pipe
