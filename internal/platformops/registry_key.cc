#include "internal/platformops/registry_key.h"

#include <limits>
#include <utility>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/platformops/store_files.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"

namespace tovra::platformops {
namespace {

Result<std::map<std::string, RegistryValue>> Decode(std::string_view path, std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc)
    return Fail(WrapAs(Error(kErrBadKeyFile), fmt::format("{}: {}: {}", kErrBadKeyFile.text, path, doc.error())));
  const json::Value root = doc->Root();
  if (!root.IsObject()) {
    return Fail(WrapAs(Error(kErrBadKeyFile), fmt::format("{}: {}: not a JSON object", kErrBadKeyFile.text, path)));
  }
  std::map<std::string, RegistryValue> values;
  for (const json::Member& m : root.Members()) {
    if (m.value.IsString()) {
      values[std::string(m.key)] = std::string(m.value.String());
      continue;
    }
    auto n = m.value.IsNumber() ? m.value.Uint64() : Result<uint64_t>(Fail("not a number"));
    if (!n || *n > std::numeric_limits<uint32_t>::max()) {
      return Fail(WrapAs(Error(kErrBadKeyFile), fmt::format("{}: {}: value {} is neither a text nor a 32-bit number",
                                                            kErrBadKeyFile.text, path, textfmt::QuoteText(m.key))));
    }
    values[std::string(m.key)] = static_cast<uint32_t>(*n);
  }
  return values;
}

}  // namespace

std::string EncodeRegistryKey(const std::map<std::string, RegistryValue>& values) {
  json::Writer w({.escape_html = false, .indented = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  for (const auto& [name, value] : values) {
    w.Key(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      w.String(*text);
    } else {
      w.Uint(std::get<uint32_t>(value));
    }
  }
  w.EndObject();
  auto text = w.Finish();
  // Only strings and integers are written, which cannot fail to encode.
  return text ? *text + "\n" : std::string("{}\n");
}

Result<RegistryKey> RegistryKey::Open(std::string path, bool create) {
  auto text = safeopen::ReadFileNoFollow(path, kMaxStoreFileBytes);
  if (!text) {
    if (create && IsNotExist(text.error())) return RegistryKey(std::move(path), {});
    return Fail(text.error());
  }
  auto values = Decode(path, *text);
  if (!values) return Fail(values.error());
  return RegistryKey(std::move(path), std::move(*values));
}

Result<RegistryValue> RegistryKey::Get(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return Fail(Error(kErrValueNotExist));
  return it->second;
}

Status RegistryKey::Set(std::string_view name, RegistryValue value) {
  auto next = values_;
  next[std::string(name)] = std::move(value);
  if (auto st = Write(next); !st) return st;
  values_ = std::move(next);
  return {};
}

Status RegistryKey::Delete(std::string_view name) {
  auto next = values_;
  if (next.erase(std::string(name)) == 0) return Fail(Error(kErrValueNotExist));
  if (auto st = Write(next); !st) return st;
  values_ = std::move(next);
  return {};
}

Status RegistryKey::Write(const std::map<std::string, RegistryValue>& values) const {
  return safewrite::WriteFileAtomicSync(path_, EncodeRegistryKey(values), kStoreFileMode);
}

Status DeleteRegistryKey(std::string_view path) { return safewrite::RemoveFileNoFollow(path); }

}  // namespace tovra::platformops
