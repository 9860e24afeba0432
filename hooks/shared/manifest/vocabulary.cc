#include "hooks/shared/manifest/vocabulary.h"

#include "hooks/shared/manifest/trim.h"

#include <algorithm>
#include <array>

namespace tovra::manifest {
namespace {

constexpr std::string_view kFieldForm = "decision_object_field:<field>";

// The printed lists are kept in ascending byte order by hand; the tests hold
// them there.
constexpr std::array<std::string_view, 9> kShapes = {
    "claude-compat", "cline-cancel", "copilot-json", "cursor", "exit2",
    "gemini", "goose-block", "in-process", "junie-block"};
constexpr std::array<std::string_view, 5> kConfigSchemas = {
    "claude-settings", "cursor-hooks", "kilo-plugin-dir", "opencode-plugin-dir",
    "windsurf-hooks"};
constexpr std::array<std::string_view, 4> kSteerChannels = {
    "additional_context", kFieldForm, "permission_decision_reason", "stderr"};
constexpr std::array<std::string_view, 5> kNoticeChannels = {
    kFieldForm, "plugin_log", "plugin_toast", "stderr", "system_message"};

constexpr std::array<std::string_view, 3> kSteerSet = {
    "permission_decision_reason", "stderr", "additional_context"};
constexpr std::array<std::string_view, 4> kNoticeSet = {
    "stderr", "system_message", "plugin_log", "plugin_toast"};

constexpr std::array<std::string_view, 4> kConfidences = {
    kConfMeasured, kConfVendorDoc, kConfInferred, kConfUnverified};

template <std::size_t N>
bool Member(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::ranges::find(set, s) != set.end();
}

bool FieldForm(std::string_view channel) {
  return channel.starts_with(kFieldChannelPrefix) &&
         !IsBlank(channel.substr(kFieldChannelPrefix.size()));
}

}  // namespace

bool ConfidenceValid(std::string_view confidence) { return Member(kConfidences, confidence); }

std::span<const std::string_view> SortedShapes() { return kShapes; }
std::span<const std::string_view> SortedConfigSchemas() { return kConfigSchemas; }
std::span<const std::string_view> SortedSteerChannels() { return kSteerChannels; }
std::span<const std::string_view> SortedNoticeChannels() { return kNoticeChannels; }

bool KnownShape(std::string_view shape) { return Member(kShapes, shape); }
bool KnownConfigSchema(std::string_view schema) { return Member(kConfigSchemas, schema); }

bool ValidSteerChannel(std::string_view channel) {
  return Member(kSteerSet, channel) || FieldForm(channel);
}

bool ValidNoticeChannel(std::string_view channel) {
  return Member(kNoticeSet, channel) || FieldForm(channel);
}

}  // namespace tovra::manifest
