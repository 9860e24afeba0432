#include "internal/packlife/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/crypto/hex.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/rootread/rootread.h"
#include "internal/safewrite/safewrite.h"
#include "internal/secfile/secfile.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::packlife {
namespace {

constexpr std::string_view kPackKind = "pack adoption record";
constexpr std::string_view kVariantKind = "variant adoption record";
constexpr std::string_view kPackLost = "the anti-rollback floor will not survive a restart";
constexpr std::string_view kVariantLost = "the settings_revision floor will not survive a restart";
constexpr std::string_view kPackFallback = "anti-rollback falls back to the in-memory serial";
constexpr std::string_view kVariantFallback = "the settings_revision floor falls back to the in-memory revision";

json::Writer IndentedWriter() {
  json::WriterOptions o;
  o.indented = true;
  o.indent = "  ";
  return json::Writer(o);
}

Result<std::string> StringKey(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || v->IsNull()) return std::string();
  if (!v->IsString()) return Fail(Errorf("json: cannot decode {} into the field {} of type string", v->Raw(), key));
  return std::string(v->String());
}

Result<std::int64_t> IntKey(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || v->IsNull()) return 0;
  auto n = v->Int64();
  if (!n) return Fail(Errorf("json: cannot decode {} into the field {} of type integer", v->Raw(), key));
  return *n;
}

Result<SysTime> TimeKey(const json::Value& obj, std::string_view key) {
  auto text = StringKey(obj, key);
  if (!text) return Fail(text.error());
  if (text->empty()) return SysTime{};
  return textfmt::ParseRFC3339(*text);
}

// Copies a decoded field into out; false (with err set) on a failure.
template <class T>
bool Take(Result<T> r, T& out, std::optional<Error>& err) {
  if (!r) {
    err = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

Result<json::Document> ParseObject(std::string_view text) {
  auto doc = json::Parse(text, {});
  if (!doc) return Fail(doc.error());
  if (!doc->Root().IsObject()) return Fail(Errorf("json: cannot decode {} into a record", doc->Root().Raw()));
  return std::move(*doc);
}

}  // namespace

std::string EncodePackRecord(const PackAdoptionRecord& r) {
  json::Writer w = IndentedWriter();
  w.BeginObject();
  w.StringField("tenant_id", r.tenant_id);
  w.IntField("serial", r.serial);
  w.StringField("digest", r.digest);
  w.StringField("signature", r.signature, json::Omit::kEmpty);
  w.StringField("signing_key_id", r.signing_key_id, json::Omit::kEmpty);
  if (!r.pack_body.empty()) w.StringField("pack_b64", crypto::Base64Encode(r.pack_body));
  w.StringField("adopted_at", textfmt::FormatRFC3339Nano(r.adopted_at));
  w.EndObject();
  return std::string(w.Text());
}

std::string EncodeVariantRecord(const VariantAdoptionRecord& r) {
  json::Writer w = IndentedWriter();
  w.BeginObject();
  w.StringField("tenant_id", r.tenant_id);
  w.StringField("workload_id", r.workload_id);
  w.IntField("settings_revision", r.settings_revision);
  w.StringField("digest", r.digest);
  w.StringField("adopted_at", textfmt::FormatRFC3339Nano(r.adopted_at));
  w.EndObject();
  return std::string(w.Text());
}

Result<PackAdoptionRecord> DecodePackRecord(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  PackAdoptionRecord r;
  std::string b64;
  std::optional<Error> err;
  if (!(Take(StringKey(root, "tenant_id"), r.tenant_id, err) && Take(IntKey(root, "serial"), r.serial, err) &&
        Take(StringKey(root, "digest"), r.digest, err) && Take(StringKey(root, "signature"), r.signature, err) &&
        Take(StringKey(root, "signing_key_id"), r.signing_key_id, err) &&
        Take(StringKey(root, "pack_b64"), b64, err) && Take(TimeKey(root, "adopted_at"), r.adopted_at, err))) {
    return Fail(*err);
  }
  if (!b64.empty()) {
    auto body = crypto::Base64Decode(b64);
    if (!body) return Fail(Errorf("illegal base64 data in pack_b64: {}", body.error().Text()));
    r.pack_body = std::move(*body);
  }
  return r;
}

Result<VariantAdoptionRecord> DecodeVariantRecord(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return Fail(doc.error());
  const json::Value root = doc->Root();
  VariantAdoptionRecord r;
  std::optional<Error> err;
  if (!(Take(StringKey(root, "tenant_id"), r.tenant_id, err) && Take(StringKey(root, "workload_id"), r.workload_id, err) &&
        Take(IntKey(root, "settings_revision"), r.settings_revision, err) &&
        Take(StringKey(root, "digest"), r.digest, err) && Take(TimeKey(root, "adopted_at"), r.adopted_at, err))) {
    return Fail(*err);
  }
  return r;
}

void RecordStore::Write(std::string_view name, const std::string& bytes, std::string_view kind,
                        std::string_view lost_floor) const {
  if (dir_.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(dir_, ec)) {
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
      log::Warn("{}: mkdir {}: {} — {}", kind, dir_, ec.message(), lost_floor);
      return;
    }
    ::chmod(dir_.c_str(), 0700);
  }
  const std::string path = (std::filesystem::path(dir_) / std::string(name)).string();
  if (auto st = safewrite::WriteFileAtomicSync(path, bytes, 0600); !st) {
    log::Warn("{}: {} — {}", kind, st.error().Text(), lost_floor);
    return;
  }
  if (auto st = secfile::ApplyDACL(path, secfile::kFileSddl); !st) {
    log::Warn("{}: secure {}: {}", kind, path, st.error().Text());
  }
}

std::optional<std::string> RecordStore::Read(std::string_view name, std::string_view kind,
                                             std::string_view fallback) const {
  if (dir_.empty()) return std::nullopt;
  auto text = rootread::Under(dir_, name, kRecordReadLimit);
  if (!text) {
    if (IsNotExist(text.error())) return std::nullopt;
    log::Warn("{} {} unreadable: {} — {} until the next adoption rewrites it", kind,
              (std::filesystem::path(dir_) / std::string(name)).string(), text.error().Text(), fallback);
    return std::nullopt;
  }
  return std::move(*text);
}

void RecordStore::SavePackRecord(std::string_view name, const PackAdoptionRecord& r) const {
  Write(name, EncodePackRecord(r), kPackKind, kPackLost);
}

std::optional<PackAdoptionRecord> RecordStore::LoadPackRecord(std::string_view name) const {
  auto text = Read(name, kPackKind, kPackFallback);
  if (!text) return std::nullopt;
  auto r = DecodePackRecord(*text);
  if (!r) {
    log::Warn("{} {} is corrupt: {} — {} until the next adoption rewrites it", kPackKind,
              (std::filesystem::path(dir_) / std::string(name)).string(), r.error().Text(), kPackFallback);
    return std::nullopt;
  }
  return std::move(*r);
}

void RecordStore::SaveVariantRecord(const VariantAdoptionRecord& r) const {
  Write(kVariantRecordFile, EncodeVariantRecord(r), kVariantKind, kVariantLost);
}

std::optional<VariantAdoptionRecord> RecordStore::LoadVariantRecord() const {
  auto text = Read(kVariantRecordFile, kVariantKind, kVariantFallback);
  if (!text) return std::nullopt;
  auto r = DecodeVariantRecord(*text);
  if (!r) {
    log::Warn("{} {} is corrupt: {} — {} until the next adoption rewrites it", kVariantKind,
              (std::filesystem::path(dir_) / std::string(kVariantRecordFile)).string(), r.error().Text(),
              kVariantFallback);
    return std::nullopt;
  }
  return std::move(*r);
}

std::string RecordStore::ReloadRefusal(std::string_view name) const {
  if (dir_.empty()) return {};
  auto f = rootread::Open(dir_, name);
  if (!f) return IsNotExist(f.error()) ? std::string() : std::string(f.error().Text());
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return fmt::format("fstat: {}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const uid_t self = ::geteuid();
  if (st.st_uid != self) return fmt::format("owned by uid {}, not the daemon's uid {}", st.st_uid, self);
  if ((st.st_mode & 077) != 0) {
    return fmt::format("mode {:04o} gives group or other access (want 0600)", st.st_mode & 07777);
  }
  return {};
}

std::map<std::string, std::string> RecordStore::ReloadRefusals() const {
  std::map<std::string, std::string> out;
  for (std::string_view name : {kWireRecordFile, kLegacyRecordFile}) {
    if (std::string why = ReloadRefusal(name); !why.empty()) out.emplace(std::string(name), std::move(why));
  }
  return out;
}

std::int64_t RecordStore::SerialFloor(std::string_view tenant) const {
  std::int64_t floor = 0;
  for (std::string_view name : {kWireRecordFile, kLegacyRecordFile}) {
    auto r = LoadPackRecord(name);
    if (r && r->tenant_id == tenant && r->serial >= 0 && r->serial > floor) floor = r->serial;
  }
  return floor;
}

RevisionFloor RecordStore::RevisionFloorFor(std::string_view tenant, std::string_view workload) const {
  auto r = LoadVariantRecord();
  if (!r || r->tenant_id != tenant || r->workload_id.empty()) return {};
  if (r->workload_id == workload && r->settings_revision >= 0) return {r->settings_revision, true};
  return {0, true};
}

bool RecordStore::RecordedSignature() const {
  for (std::string_view name : {kWireRecordFile, kLegacyRecordFile}) {
    auto r = LoadPackRecord(name);
    if (r && !r->signature.empty()) return true;
  }
  return false;
}

}  // namespace tovra::packlife
