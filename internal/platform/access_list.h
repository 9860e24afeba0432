// Access lists written in SDDL and their stand-in on this build.
//
// The product gives files that hold keys, tokens, machine identity or evidence
// a protected access list written in SDDL. Here that text is parsed into a
// descriptor with the usual grammar (owner, group, DACL and SACL sections, ACE
// strings, SID aliases) and applied as explicit owner-only modes: the rights
// that trustees of the machine's owner class (local system, administrators,
// owner rights, creator owner) hold become the owner bits, files 0600 and
// folders 0700 for full access, with group and other bits cleared. Entries a
// mode cannot express (deny entries, other trustees, a null DACL) are refused
// rather than approximated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platform {

// Malformed SDDL text; failures wrap it with the reason and the offset.
inline constexpr Sentinel kErrInvalidSddl{"invalid SDDL text"};
// A descriptor asked for an access list it does not have.
inline constexpr Sentinel kErrObjectNotFound{"The object identifier does not represent a valid object."};
// An access list with an entry that owner-only modes cannot express.
inline constexpr Sentinel kErrAccessListUnsupported{"access list has no owner-only stand-in"};

// ACE flags.
inline constexpr uint32_t kAceObjectInherit = 0x01;     // OI
inline constexpr uint32_t kAceContainerInherit = 0x02;  // CI
inline constexpr uint32_t kAceNoPropagate = 0x04;       // NP
inline constexpr uint32_t kAceInheritOnly = 0x08;       // IO
inline constexpr uint32_t kAceInherited = 0x10;         // ID
inline constexpr uint32_t kAceAuditSuccess = 0x40;      // SA
inline constexpr uint32_t kAceAuditFailure = 0x80;      // FA

// Access rights used by the mode mapping.
inline constexpr uint32_t kFileReadData = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;
inline constexpr uint32_t kFileExecute = 0x0020;
inline constexpr uint32_t kFileAllAccess = 0x001F01FF;  // FA
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;

enum class AceType { kAllow, kDeny, kAudit, kAlarm, kObjectAllow, kObjectDeny, kObjectAudit, kObjectAlarm };

struct Ace {
  AceType type = AceType::kAllow;
  uint32_t flags = 0;
  uint32_t rights = 0;
  std::string object_guid;
  std::string inherit_object_guid;
  // The SID in its "S-1-..." form (aliases are resolved).
  std::string trustee;
};

struct Acl {
  bool is_protected = false;     // P
  bool auto_inherit_req = false;  // AR
  bool auto_inherited = false;    // AI
  bool null_acl = false;          // NO_ACCESS_CONTROL: everyone, everything
  std::vector<Ace> aces;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;
};

// Parses SDDL text; malformed text fails with kErrInvalidSddl. The empty text
// is a descriptor without any section.
Result<SecurityDescriptor> ParseSddl(std::string_view text);

// The modes an access list stands for on this build.
struct OwnerOnlyModes {
  mode_t file = 0;  // the object itself when it is not a folder
  mode_t dir = 0;   // the object itself when it is a folder
  // Existing children of a folder, from its inheritable entries.
  std::optional<mode_t> child_file;
  std::optional<mode_t> child_dir;
  bool propagate = false;  // inheritable entries reach grandchildren (no NP)
};
Result<OwnerOnlyModes> ModesFor(const Acl& dacl);

// Sets the access list on the file or folder at path as its protected list:
// explicit owner-only modes (ModesFor), owner and group untouched; on a folder
// its inheritable entries reach the existing files and folders inside. A
// link at path is refused (ELOOP) and links inside are skipped, never followed.
Status ApplyProtectedDacl(std::string_view path, const Acl& dacl);

}  // namespace tovra::platform
