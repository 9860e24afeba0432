#include "internal/cloud/tenant_pin_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cloud/daemon_config.h"
#include "internal/configtext/show.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

std::string TrimLower(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  std::string out(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padded, and strict: unused bits of the last quantum
// must be zero.
std::optional<std::vector<uint8_t>> DecodeStrictBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (j >= 4 - static_cast<size_t>(pad)) {
        acc <<= 6;
        continue;
      }
      const int v = Base64Value(s[i + j]);
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    if (pad == 2 && (acc & 0xffff) != 0) return std::nullopt;
    if (pad == 1 && (acc & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return out;
}

std::string ModeSource(const std::string& value, bool managed) {
  if (TrimLower(value).empty()) return "default";
  return managed ? "mdm" : "config";
}

}  // namespace

std::pair<std::string, std::optional<Error>> ParseTenantPinMode(std::string_view text) {
  const std::string v = TrimLower(text);
  if (v.empty() || v == "warn") return {"warn", std::nullopt};
  if (v == "enforce") return {"enforce", std::nullopt};
  return {"warn", Errorf("tenant_pin_mode {} is not warn or enforce; running as {}",
                         textfmt::QuoteText(configtext::Show(text)), "warn")};
}

std::pair<bool, std::optional<Error>> ParseTenantPinTOFU(std::string_view text) {
  const std::string v = TrimLower(text);
  if (v.empty() || v == "1" || v == "on" || v == "yes" || v == "true") return {true, std::nullopt};
  if (v == "0" || v == "no" || v == "off" || v == "false") return {false, std::nullopt};
  return {true, Errorf("tenant_pin_tofu {} is not true or false; running as {}",
                       textfmt::QuoteText(configtext::Show(text)), true)};
}

std::pair<std::string, std::optional<Error>> ParseCommandSignatureMode(std::string_view text) {
  const std::string v = TrimLower(text);
  if (v.empty()) return {"warn", std::nullopt};
  if (v == "off" || v == "warn" || v == "enforce") return {v, std::nullopt};
  return {"warn", Errorf("command_signature_mode {} is not off, warn or enforce; running as {}",
                         textfmt::QuoteText(configtext::Show(text)), "warn")};
}

Result<std::string> NormalizeTenantOrgID(std::string_view text) {
  const std::string v = TrimLower(text);
  if (v.size() != 36) return Fail(Errorf("tenant_pin_org_id is not a UUID (length {})", v.size()));
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23)
                        ? c == '-'
                        : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return Fail(Error("tenant_pin_org_id is not a UUID"));
  }
  return v;
}

std::pair<std::vector<Ed25519PublicKey>, std::vector<std::string>> ParseCommandSigningKeys(
    std::string_view label, const std::vector<std::string>& entries) {
  std::vector<Ed25519PublicKey> keys;
  std::vector<std::string> problems;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view e = entries[i];
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t b = e.find_first_not_of(kSpace);
    e = b == std::string_view::npos ? std::string_view{} : e.substr(b, e.find_last_not_of(kSpace) - b + 1);
    std::optional<std::vector<uint8_t>> raw = DecodeStrictBase64(e);
    if (!raw || raw->size() != 32) {
      problems.push_back(fmt::format(
          "{} entry {} is not a base64 32-byte Ed25519 public key; skipped", label, i));
      continue;
    }
    Ed25519PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return {std::move(keys), std::move(problems)};
}

TenantPinSettings TenantPin(const DaemonConfig* config) {
  TenantPinSettings s;
  if (config == nullptr) return s;
  auto [mode, mode_err] = ParseTenantPinMode(config->tenant_pin_mode);
  s.mode = mode;
  if (mode_err) s.problems.push_back(mode_err->Text());
  auto [tofu, tofu_err] = ParseTenantPinTOFU(config->tenant_pin_tofu);
  s.tofu = tofu;
  if (tofu_err) s.problems.push_back(tofu_err->Text());
  if (!TrimLower(config->tenant_pin_org_id).empty()) {
    Result<std::string> id = NormalizeTenantOrgID(config->tenant_pin_org_id);
    if (!id) {
      s.problems.push_back(id.error().Text() +
                           "; ignored, the host keeps the org it learned at registration");
    } else {
      s.seed_org_id = *id;
      s.seed_source = config->tenant_pin_org_id_managed ? "mdm" : "config";
    }
  }
  return s;
}

std::string TenantPinModeSource(const DaemonConfig* config) {
  if (config == nullptr) return "default";
  return ModeSource(config->tenant_pin_mode, config->tenant_pin_mode_managed);
}

CommandSignatureSettings CommandSignatures(const DaemonConfig* config,
                                           const std::vector<std::string>& builtin_keys) {
  CommandSignatureSettings s;
  std::vector<std::string> file_keys;
  if (config != nullptr) {
    auto [mode, err] = ParseCommandSignatureMode(config->command_signature_mode);
    s.mode = mode;
    if (err) s.problems.push_back(err->Text());
    s.mode_source = ModeSource(config->command_signature_mode, config->command_signature_mode_managed);
    file_keys = config->command_signing_pubkeys;
  }
  auto [embedded, embedded_problems] = ParseCommandSigningKeys("embedded command signing key", builtin_keys);
  auto [from_file, file_problems] = ParseCommandSigningKeys("command_signing_pubkeys", file_keys);
  s.problems.insert(s.problems.end(), embedded_problems.begin(), embedded_problems.end());
  s.problems.insert(s.problems.end(), file_problems.begin(), file_problems.end());
  s.embedded_keys = static_cast<int>(embedded.size());
  s.config_keys = static_cast<int>(from_file.size());
  if (!embedded.empty()) {
    s.trust_source = "embedded";
    s.keys = std::move(embedded);
    if (!from_file.empty()) {
      s.problems.push_back(fmt::format(
          "command_signing_pubkeys ({} key(s)) IGNORED: this daemon carries {} embedded command "
          "signing key(s), and config cannot add a trusted signer next to them; remove the key "
          "from config.yaml",
          s.config_keys, s.embedded_keys));
    }
  } else if (!from_file.empty()) {
    s.trust_source = "config";
    s.keys = std::move(from_file);
  } else {
    s.trust_source = "none";
  }
  return s;
}

}  // namespace tovra::cloud
