#include "internal/cloud/rotation_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/crypto/device_key.h"
#include "internal/filemode/filemode.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/secfile/secfile.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

std::string InstantText(Instant t) {
  if (t == Instant{}) return std::string(kZeroInstant);
  return textfmt::FormatRFC3339Nano(t);
}

Status DecodeInstant(const json::Value& v, const std::string& path, Instant* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(json::MismatchError(v, path, "timestamp"));
  auto unix = textfmt::ParseRFC3339Unix(v.String());
  if (!unix) return Fail(unix.error());
  if (unix->seconds == -62135596800 && unix->nanos == 0) {  // year 1: unset
    *out = Instant{};
    return {};
  }
  auto t = textfmt::ParseRFC3339(v.String());
  if (!t) return Fail(t.error());
  *out = *t;
  return {};
}

json::Fields::Setter InstantSetter(Instant* out) {
  return [out](const json::Value& v, const std::string& path) { return DecodeInstant(v, path, out); };
}

void InstantField(json::Writer& w, std::string_view key, Instant t) {
  w.Key(key);
  w.String(InstantText(t));
}

std::string StatePath(std::string_view data_dir) {
  return paths::Join({crypto::KeyDir(data_dir), std::string(kRotationStateFile)});
}

}  // namespace

Result<std::string> EncodeRotationState(const RotationState& s) {
  json::WriterOptions o;
  o.indented = true;
  o.indent = "  ";
  json::Writer w(o);
  w.BeginObject();
  InstantField(w, "key_created_at", s.key_created_at);
  InstantField(w, "last_rotated_at", s.last_rotated_at);
  w.StringField("phase", s.phase);
  w.StringField("next_pubkey", s.next_pubkey, json::Omit::kEmpty);
  w.StringField("next_pubkey_sha256", s.next_pubkey_sha256, json::Omit::kEmpty);
  InstantField(w, "next_staged_at", s.next_staged_at);
  w.StringField("binding_id", s.binding_id, json::Omit::kEmpty);
  w.StringField("registered_pubkey", s.registered_pubkey, json::Omit::kEmpty);
  w.BoolField("handoff_appended", s.handoff_appended, json::Omit::kEmpty);
  w.StringField("old_pubkey", s.old_pubkey, json::Omit::kEmpty);
  if (!s.discarded_pending_retire.empty()) {
    w.Key("discarded_pending_retire");
    w.BeginArray();
    for (const auto& d : s.discarded_pending_retire) {
      w.BeginObject();
      w.StringField("pubkey", d.pubkey);
      w.StringField("pubkey_sha256", d.pubkey_sha256);
      InstantField(w, "discarded_at", d.discarded_at);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringField("last_error", s.last_error, json::Omit::kEmpty);
  w.StringField("last_error_class", s.last_error_class, json::Omit::kEmpty);
  w.EndObject();
  return w.Finish();
}

Result<RotationState> DecodeRotationState(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  RotationState s;
  json::Fields f("RotationState");
  f.Custom("key_created_at", InstantSetter(&s.key_created_at))
      .Custom("last_rotated_at", InstantSetter(&s.last_rotated_at))
      .String("phase", &s.phase)
      .String("next_pubkey", &s.next_pubkey)
      .String("next_pubkey_sha256", &s.next_pubkey_sha256)
      .Custom("next_staged_at", InstantSetter(&s.next_staged_at))
      .String("binding_id", &s.binding_id)
      .String("registered_pubkey", &s.registered_pubkey)
      .Bool("handoff_appended", &s.handoff_appended)
      .String("old_pubkey", &s.old_pubkey)
      .Custom("discarded_pending_retire",
              [&s](const json::Value& v, const std::string& path) -> Status {
                if (v.IsNull()) {
                  s.discarded_pending_retire.clear();
                  return {};
                }
                if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of discarded keys"));
                std::vector<DiscardedNext> list;
                for (const json::Value& e : v.Elements()) {
                  DiscardedNext d;
                  json::Fields df("DiscardedNext");
                  df.String("pubkey", &d.pubkey)
                      .String("pubkey_sha256", &d.pubkey_sha256)
                      .Custom("discarded_at", InstantSetter(&d.discarded_at));
                  if (auto st = df.DecodeAt(e, path); !st) return st;
                  list.push_back(std::move(d));
                }
                s.discarded_pending_retire = std::move(list);
                return {};
              })
      .String("last_error", &s.last_error)
      .String("last_error_class", &s.last_error_class);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  if (s.phase.empty()) s.phase = std::string(kPhaseIdle);
  return s;
}

LoadedRotationState LoadRotationState(std::string_view data_dir) {
  auto text = safeopen::ReadFileNoFollow(StatePath(data_dir), kRotationStateCap);
  if (!text) {
    if (IsNotExist(text.error())) return {};
    return {RotationState{}, text.error()};
  }
  auto s = DecodeRotationState(*text);
  if (!s) {
    return {RotationState{},
            Wrap(s.error(), "rotation-state.json is corrupt (scheduler state only — verify verdicts are unaffected)")};
  }
  return {std::move(*s), std::nullopt};
}

Status SaveRotationState(std::string_view data_dir, const RotationState& s) {
  auto text = EncodeRotationState(s);
  if (!text) return Fail(text.error());
  if (auto st = filemode::MkdirAll(crypto::KeyDir(data_dir), 0700); !st) return st;
  const std::string path = StatePath(data_dir);
  // Synced before and after the rename: the phase of a half-done rotation
  // must survive a power cut.
  if (auto st = safewrite::WriteFileAtomicSync(path, *text, 0600); !st) return st;
  return secfile::Secure(path);
}

void RotationLock::Release() {
  if (!f_.is_open()) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  (void)fcntl(f_.fd(), F_OFD_SETLK, &fl);
  (void)f_.Close();
}

Result<RotationLock> AcquireRotationLock(std::string_view data_dir) {
  const std::string dir = crypto::KeyDir(data_dir);
  if (auto st = filemode::MkdirAll(dir, 0700); !st) return Fail(Wrap(st.error(), "create keys dir for the rotation lock"));
  auto f = safeopen::OpenFileNoFollow(paths::Join({dir, std::string(kRotationLockFile)}), O_RDWR | O_CREAT, 0600);
  if (!f) return Fail(Wrap(f.error(), "open rotation lock file"));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(f->fd(), F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    (void)f->Close();
    if (e == EAGAIN || e == EACCES) {
      return Fail(WrapAs(Error(kErrRotationInProgress),
                         fmt::format("{} (another process holds {})", kErrRotationInProgress.text, kRotationLockFile)));
    }
    return Fail(Wrap(Error::FromErrno(e, "fcntl"), "acquire rotation lock"));
  }
  return RotationLock(std::move(*f));
}

}  // namespace tovra::cloud
