// The footprint: per key of an agent's settings file, whether the key existed
// before this program first wrote it and what it held, so uninstalling can put
// the user's own value back instead of deleting it. One file per home
// (<home>/.tovra/footprint.json) and one machine-wide file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::footprint {

// What an entry records.
inline constexpr std::string_view kKindConfigKey = "config_key";
inline constexpr std::string_view kKindConfigBlock = "config_block";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindDir = "dir";

// How an agent settings file is reverted.
inline constexpr std::string_view kFormatJSONEnv = "json_env";
inline constexpr std::string_view kFormatJSONNested = "json_nested";
inline constexpr std::string_view kFormatJSONHooks = "json_hooks";
inline constexpr std::string_view kFormatTOMLBlock = "toml_block";

// The only record version this build writes and understands.
inline constexpr int kVersion = 1;
// Footprints above this size fail to load.
inline constexpr int64_t kReadCap = 8 * 1024 * 1024;

struct Entry {
  std::string kind;
  // The settings file's path exactly as the writer named it.
  std::string path;
  // The key name, or the table header for a config_block.
  std::string key;
  // The key's value before the first write, in text form.
  std::string prior;
  bool had_prior = false;
  // The user whose home holds the file; empty matches every owner.
  std::string owner;
  std::chrono::system_clock::time_point at{};
};

struct Record {
  int version = kVersion;
  std::vector<Entry> entries;
  // A record that never held an entry writes "entries" as null; one read as
  // an empty list writes it back as [].
  bool entries_present = false;

  // Stamps the entry with the current time, then: an existing entry of the
  // same kind, path, key and owner that had a prior keeps its prior and only
  // takes the new time (the first recorded prior wins); one without a prior is
  // replaced whole; otherwise the entry is appended.
  void Add(Entry entry);
  // The entries of a kind, sorted by path, then key.
  std::vector<Entry> ByKind(std::string_view kind) const;
  // The entries whose owner is empty or equal to owner, in record order.
  std::vector<Entry> ForOwner(std::string_view owner) const;
};

// A missing or blank file is a new empty record; a link in the last element,
// a file above 8 MiB, bad JSON and a version above kVersion fail.
Result<Record> Load(std::string_view path);
// Writes the record atomically with bits 0600, creating missing folders.
Status Save(std::string_view path, Record record);
// The file's text form of a record (two-space indent, no final newline).
Result<std::string> Encode(const Record& record);

// Load, change, Save under an exclusive lock held beside the file
// ("<path>.lock"), so two processes recording at once cannot lose each
// other's entries. A failing change leaves the file as it was.
Status Update(std::string_view path, const std::function<Status(Record&)>& change);

// <home>/.tovra/footprint.json.
std::string UserStatePath(std::string_view home);
// The machine-wide footprint: the ProgramData folder joined with
// "tovra/footprint.json" ("/var/lib/tovra/footprint.json" by default).
std::string MachinePath();
// The machine-wide entries followed by the home's, each of the home's added
// by the rule of Add. Either load's failure fails (the home's first).
Result<Record> LoadForHome(std::string_view home);

}  // namespace tovra::footprint
