#include "internal/daemon/matcher_records.h"

#include <fmt/format.h>

#include "internal/cloud/daemon_config.h"
#include "internal/configtext/show.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/parse.h"

namespace tovra::daemon {
namespace {

constexpr std::int64_t kMaxConfigBytes = 8 << 20;

}  // namespace

Result<bool> MatcherRecordsEnabledFromFile(std::string_view path) {
  const std::string file = path.empty() ? paths::Join({paths::ConfigDir(), "config.yaml"}) : std::string(path);
  auto text = safeopen::ReadFile(file, kMaxConfigBytes);
  if (!text) {
    if (IsNotExist(text.error())) return false;
    return std::unexpected(text.error());
  }
  std::string value;
  auto stream = yaml::ParseFirst(*text);
  if (!stream) return std::unexpected(Wrap(cloud::RedactYAMLError(stream.error()), "matcher_records"));
  if (!stream->documents.empty()) {
    yaml::Decoder d;
    const yaml::Node* root = yaml::FollowAlias(stream->documents.front().root());
    if (root != nullptr && root->kind == yaml::Kind::kMapping) {
      yaml::Record rec(d, *root, "matcher records config");
      d.String(rec.Field("matcher_records"), &value);
    } else if (root != nullptr && !(root->kind == yaml::Kind::kScalar && root->tag == "!!null")) {
      d.Mismatch(*root, "matcher records config");
    }
    if (auto st = d.Finish(); !st) return std::unexpected(Wrap(cloud::RedactYAMLError(st.error()), "matcher_records"));
  }
  if (value.empty() || value == "off" || value == "false") return false;
  if (value == "on" || value == "true") return true;
  return std::unexpected(
      Error(fmt::format("matcher_records: {} is not on|off", textfmt::QuoteText(configtext::Show(value)))));
}

void InitMatcherRecords(matcher::MatcherRecords& records, std::string_view config_file) {
  auto on = MatcherRecordsEnabledFromFile(config_file);
  if (!on) {
    log::Error("matcher records: {}; staying OFF", on.error());
    return;
  }
  if (!*on) return;
  records.SetOn(true);
  log::Info("matcher records: ON ({}); label {} on the pre hook-intent row, <= {} records, <= {} bytes",
            "matcher_records", "matcher_records", matcher::kMaxRecords, matcher::kMaxLabelBytes);
}

}  // namespace tovra::daemon
