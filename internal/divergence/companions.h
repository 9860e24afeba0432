// The content checks of credential companions: files that live beside
// credentials and usually hold none (the AWS CLI config, SSH known hosts
// and public keys, dotenv templates, shell start-up files). Each reads the
// file's current content (never more than 262144 bytes, never through a
// final link, never anything but a regular file) and answers whether it is
// exempt. Every check fails closed: what cannot be read, parsed or
// recognised is not exempt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::divergence {

inline constexpr long kCompanionReadCap = 262144;

bool AwsConfigCarriesNoSecret(std::string_view path);
bool FileIsSSHPublicKeyLines(std::string_view path, bool known_hosts);
bool DotenvTemplateCarriesNoSecret(std::string_view path);
bool ShellStartupCarriesNoSecret(std::string_view path);

// The one way a companion is read: nothing for a mount path, anything but a
// regular file of 1 to 262144 bytes, a read error or a zero byte.
std::optional<std::string> ReadForClassification(std::string_view path);
bool EmptyRegularFileOnLocalDisk(std::string_view path);

// Content and value tests.
bool CarriesPrivateKeyMaterial(std::string_view content);
std::vector<std::string> CommentBodies(std::string_view content, const std::vector<std::string_view>& prefixes);
bool CommentsCarryNoSecret(std::string_view content, const std::vector<std::string_view>& prefixes);
bool ShellCommentsCarryNoSecret(std::string_view content);
bool NoTokenLooksLikeALiveSecret(const std::vector<std::string>& texts);
bool ValueLooksLikeLiveSecret(std::string_view value);
bool ScalarLooksLikeLiveSecret(std::string_view value);
bool IsJWT(std::string_view value);
bool HasPlaceholderMarker(std::string_view value);
bool IsRepeatedFillValue(std::string_view value);
bool IsLowercaseWordSequence(std::string_view value);
bool IsWordSequenceIdentifier(std::string_view value);
bool LooksLikeOpaqueToken(std::string_view value);
bool IsBase64Alphabet(std::string_view value);
bool IsBase64Blob(std::string_view value);
bool HasBase64Padding(std::string_view value);
bool LooksLikeAFilesystemPath(std::string_view value);
bool MixedAlnum(std::string_view value);
bool CarriesIssuerPrefix(std::string_view value);
std::vector<std::string> SplitOutsideTokenAlphabet(std::string_view value);

// SSH tests.
bool SSHBlobEncodesKeyType(std::string_view blob, std::string_view key_type);
std::optional<std::vector<std::string>> SSHWireFields(std::string_view bytes);
bool IsSSHKeyTypeToken(std::string_view token);
bool IsHashedKnownHostsToken(std::string_view token);
bool SSHHashedHostComponent(std::string_view component);

}  // namespace tovra::divergence
