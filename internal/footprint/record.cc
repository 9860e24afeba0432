#include "internal/footprint/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "internal/filemode/filemode.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/platform/known_folders.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

namespace tovra::footprint {
namespace {

// Two saves in one process never interleave their encode and write.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

bool SameTarget(const Entry& a, const Entry& b) {
  return a.kind == b.kind && a.path == b.path && a.key == b.key && a.owner == b.owner;
}

Status DecodeEntry(const json::Value& v, const std::string& where, Entry* out) {
  std::string at;
  json::Fields f("Entry");
  f.String("kind", &out->kind)
      .String("path", &out->path)
      .String("key", &out->key)
      .String("prior", &out->prior)
      .Bool("had_prior", &out->had_prior)
      .String("owner", &out->owner)
      .String("at", &at);
  if (auto st = f.DecodeAt(v, where); !st) return st;
  if (!at.empty()) {
    auto t = textfmt::ParseRFC3339(at);
    if (!t) return Fail(t.error());
    out->at = *t;
  }
  return {};
}

Result<Record> Decode(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  Record rec;
  rec.version = 0;
  json::Fields f("Record");
  f.Int("version", &rec.version)
      .Custom("entries", [&rec](const json::Value& v, const std::string& path) -> Status {
        if (v.IsNull()) return {};
        if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of footprint entries"));
        rec.entries_present = true;
        size_t i = 0;
        for (const json::Value& e : v.Elements()) {
          Entry entry;
          if (auto st = DecodeEntry(e, fmt::format("{}[{}]", path, i++), &entry); !st) return st;
          rec.entries.push_back(std::move(entry));
        }
        return {};
      });
  if (auto st = f.Decode(doc->Root()); !st) return Fail(st.error());
  return rec;
}

}  // namespace

void Record::Add(Entry entry) {
  entry.at = std::chrono::system_clock::now();
  entries_present = true;
  for (Entry& e : entries) {
    if (!SameTarget(e, entry)) continue;
    if (e.had_prior) {
      e.at = entry.at;
    } else {
      e = std::move(entry);
    }
    return;
  }
  entries.push_back(std::move(entry));
}

std::vector<Entry> Record::ByKind(std::string_view kind) const {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (e.kind == kind) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.key < b.key;
  });
  return out;
}

std::vector<Entry> Record::ForOwner(std::string_view owner) const {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (e.owner.empty() || e.owner == owner) out.push_back(e);
  }
  return out;
}

Result<std::string> Encode(const Record& record) {
  json::Writer w(json::WriterOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.IntField("version", record.version);
  w.Key("entries");
  if (record.entries.empty() && !record.entries_present) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Entry& e : record.entries) {
      w.BeginObject();
      w.StringField("kind", e.kind);
      w.StringField("path", e.path);
      w.StringField("key", e.key, json::Omit::kEmpty);
      w.StringField("prior", e.prior, json::Omit::kEmpty);
      w.BoolField("had_prior", e.had_prior);
      w.StringField("owner", e.owner, json::Omit::kEmpty);
      w.StringField("at", textfmt::FormatRFC3339Nano(e.at));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

Result<Record> Load(std::string_view path) {
  auto bytes = safeopen::ReadFileNoFollow(path, kReadCap);
  if (!bytes) {
    if (IsNotExist(bytes.error())) return Record{};
    return Fail(WrapAs(bytes.error(), fmt::format("read footprint {}: {}", path, bytes.error())));
  }
  if (textfmt::TrimSpace(*bytes).empty()) return Record{};
  auto rec = Decode(*bytes);
  if (!rec) return Fail(WrapAs(rec.error(), fmt::format("parse footprint {}: {}", path, rec.error())));
  if (rec->version > kVersion) {
    return Fail(fmt::format(
        "footprint {} is version {}, this binary understands {} — a NEWER Tovra wrote it and "
        "reverting with older rules could delete the wrong thing",
        path, rec->version, kVersion));
  }
  rec->version = kVersion;
  return rec;
}

Status Save(std::string_view path, Record record) {
  std::lock_guard lock(SaveMutex());
  record.version = kVersion;
  auto text = Encode(record);
  if (!text) return Fail(Wrap(text.error(), "marshal footprint"));
  if (auto st = safewrite::WriteFileAtomic(path, *text, 0600); !st) {
    return Fail(Wrap(st.error(), "write footprint"));
  }
  return {};
}

Status Update(std::string_view path, const std::function<Status(Record&)>& change) {
  std::string lock_path = fmt::format("{}.lock", path);
  // The lock file is created through the same link checks as the footprint,
  // so a planted link cannot make the open land elsewhere.
  if (auto st = safewrite::PrecheckOverwrite(lock_path); !st) return st;
  if (auto st = filemode::MkdirAll(paths::Dir(lock_path), 0755); !st) return st;
  if (auto st = safewrite::PrecheckOverwrite(lock_path); !st) return st;
  auto lock = safeopen::OpenFileNoFollow(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!lock) return Fail(Wrap(lock.error(), "lock footprint"));
  while (flock(lock->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, fmt::format("lock footprint {}", lock_path)));
  }
  auto rec = Load(path);
  if (!rec) return Fail(rec.error());
  if (auto st = change(*rec); !st) return st;
  return Save(path, std::move(*rec));
  // Closing the handle releases the lock.
}

std::string UserStatePath(std::string_view home) {
  return paths::Join({home, ".tovra", "footprint.json"});
}

std::string MachinePath() {
  return paths::Join({platform::ProgramDataFolder(), "tovra", "footprint.json"});
}

Result<Record> LoadForHome(std::string_view home) {
  auto user = Load(UserStatePath(home));
  auto machine = Load(MachinePath());
  if (!user) return Fail(user.error());
  if (!machine) return Fail(machine.error());
  Record out;
  out.entries = machine->entries;
  out.entries_present = machine->entries_present;
  for (Entry& e : user->entries) out.Add(std::move(e));
  return out;
}

}  // namespace tovra::footprint
