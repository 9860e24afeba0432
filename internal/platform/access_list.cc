#include "internal/platform/access_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

namespace tovra::platform {
namespace {

struct Alias {
  std::string_view alias;
  std::string_view sid;
};

// The well-known SID aliases of the SDDL grammar.
constexpr std::array kSidAliases = {
    Alias{"AN", "S-1-5-7"},       Alias{"AO", "S-1-5-32-548"}, Alias{"AU", "S-1-5-11"},
    Alias{"BA", "S-1-5-32-544"},  Alias{"BG", "S-1-5-32-546"}, Alias{"BO", "S-1-5-32-551"},
    Alias{"BU", "S-1-5-32-545"},  Alias{"CG", "S-1-3-1"},      Alias{"CO", "S-1-3-0"},
    Alias{"CY", "S-1-5-32-569"},  Alias{"ED", "S-1-5-9"},      Alias{"ER", "S-1-5-32-573"},
    Alias{"HI", "S-1-16-12288"},  Alias{"IU", "S-1-5-4"},      Alias{"IS", "S-1-5-32-568"},
    Alias{"LS", "S-1-5-19"},      Alias{"LU", "S-1-5-32-559"}, Alias{"LW", "S-1-16-4096"},
    Alias{"ME", "S-1-16-8192"},   Alias{"MU", "S-1-5-32-558"}, Alias{"NO", "S-1-5-32-556"},
    Alias{"NS", "S-1-5-20"},      Alias{"NU", "S-1-5-2"},      Alias{"OW", "S-1-3-4"},
    Alias{"PO", "S-1-5-32-550"},  Alias{"PS", "S-1-5-10"},     Alias{"PU", "S-1-5-32-547"},
    Alias{"RC", "S-1-5-12"},      Alias{"RD", "S-1-5-32-555"}, Alias{"RE", "S-1-5-32-552"},
    Alias{"RU", "S-1-5-32-554"},  Alias{"SI", "S-1-16-16384"}, Alias{"SO", "S-1-5-32-549"},
    Alias{"SS", "S-1-18-2"},      Alias{"SU", "S-1-5-6"},      Alias{"SY", "S-1-5-18"},
    Alias{"WD", "S-1-1-0"},       Alias{"WR", "S-1-5-33"},     Alias{"AC", "S-1-15-2-1"},
};

struct Code {
  std::string_view code;
  uint32_t value;
};

constexpr std::array kAceFlagCodes = {
    Code{"OI", kAceObjectInherit}, Code{"CI", kAceContainerInherit}, Code{"NP", kAceNoPropagate},
    Code{"IO", kAceInheritOnly},   Code{"ID", kAceInherited},        Code{"SA", kAceAuditSuccess},
    Code{"FA", kAceAuditFailure},
};

constexpr std::array kRightCodes = {
    Code{"GA", kGenericAll},  Code{"GR", kGenericRead}, Code{"GW", kGenericWrite}, Code{"GX", kGenericExecute},
    Code{"RC", 0x00020000},   Code{"SD", 0x00010000},   Code{"WD", 0x00040000},   Code{"WO", 0x00080000},
    Code{"RP", 0x00000010},   Code{"WP", 0x00000020},   Code{"CC", 0x00000001},   Code{"DC", 0x00000002},
    Code{"LC", 0x00000004},   Code{"SW", 0x00000008},   Code{"LO", 0x00000080},   Code{"DT", 0x00000040},
    Code{"CR", 0x00000100},   Code{"FA", kFileAllAccess}, Code{"FR", 0x00120089}, Code{"FW", 0x00120116},
    Code{"FX", 0x001200A0},   Code{"KA", 0x000F003F},   Code{"KR", 0x00020019},   Code{"KW", 0x00020006},
    Code{"KX", 0x00020019},
};

struct TypeCode {
  std::string_view code;
  AceType type;
  bool object;
};

constexpr std::array kAceTypes = {
    TypeCode{"A", AceType::kAllow, false},        TypeCode{"D", AceType::kDeny, false},
    TypeCode{"AU", AceType::kAudit, false},       TypeCode{"AL", AceType::kAlarm, false},
    TypeCode{"OA", AceType::kObjectAllow, true},  TypeCode{"OD", AceType::kObjectDeny, true},
    TypeCode{"OU", AceType::kObjectAudit, true},  TypeCode{"OL", AceType::kObjectAlarm, true},
};

// Trustees whose rights become the owner bits: on this build they are all the
// account that owns the daemon's files.
constexpr std::array<std::string_view, 4> kOwnerClass = {"S-1-5-18", "S-1-5-32-544", "S-1-3-4", "S-1-3-0"};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<SecurityDescriptor> Run() {
    SecurityDescriptor sd;
    while (pos_ < text_.size()) {
      if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != ':') return Bad("expected a section tag");
      char tag = text_[pos_];
      size_t section_start = pos_;
      pos_ += 2;
      switch (tag) {
        case 'O':
        case 'G': {
          std::optional<std::string>& slot = tag == 'O' ? sd.owner : sd.group;
          if (slot) return BadAt(section_start, "repeated section");
          auto sid = ParseSid(SectionEnd());
          if (!sid) return Fail(sid.error());
          slot = std::move(*sid);
          break;
        }
        case 'D':
        case 'S': {
          std::optional<Acl>& slot = tag == 'D' ? sd.dacl : sd.sacl;
          if (slot) return BadAt(section_start, "repeated section");
          auto acl = ParseAcl(tag == 'S');
          if (!acl) return Fail(acl.error());
          slot = std::move(*acl);
          break;
        }
        default:
          return BadAt(section_start, "unknown section tag");
      }
    }
    return sd;
  }

 private:
  std::unexpected<Error> BadAt(size_t at, std::string_view why) {
    return Fail(WrapAs(Error(kErrInvalidSddl), fmt::format("{}: {} at offset {}", kErrInvalidSddl.text, why, at)));
  }
  std::unexpected<Error> Bad(std::string_view why) { return BadAt(pos_, why); }

  // The end of an owner or group section: the next section tag or the end.
  size_t SectionEnd() const {
    for (size_t i = pos_; i + 1 < text_.size(); ++i) {
      char c = text_[i];
      if ((c == 'O' || c == 'G' || c == 'D' || c == 'S') && text_[i + 1] == ':') return i;
    }
    return text_.size();
  }

  Result<std::string> ParseSid(size_t end) {
    std::string_view s = text_.substr(pos_, end - pos_);
    auto sid = SidOf(s);
    if (!sid) return Bad("invalid SID");
    pos_ = end;
    return *sid;
  }

  static std::optional<std::string> SidOf(std::string_view s) {
    for (const Alias& a : kSidAliases) {
      if (s == a.alias) return std::string(a.sid);
    }
    if (s.size() < 5 || s.substr(0, 4) != "S-1-") return std::nullopt;
    // S-1-<authority>(-<sub authority>)*, each a decimal number.
    int parts = 0;
    size_t i = 4;
    while (i <= s.size()) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j == i || j - i > 10) return std::nullopt;
      ++parts;
      if (j == s.size()) break;
      if (s[j] != '-') return std::nullopt;
      i = j + 1;
      if (i == s.size()) return std::nullopt;
    }
    if (parts < 1 || parts > 16) return std::nullopt;
    return std::string(s);
  }

  Result<Acl> ParseAcl(bool sacl) {
    Acl acl;
    // Flags up to the first entry or the end of the section.
    while (pos_ < text_.size() && text_[pos_] != '(') {
      std::string_view rest = text_.substr(pos_);
      if (rest.starts_with("NO_ACCESS_CONTROL")) {
        acl.null_acl = true;
        pos_ += 17;
      } else if (rest.starts_with("AR")) {
        acl.auto_inherit_req = true;
        pos_ += 2;
      } else if (rest.starts_with("AI")) {
        acl.auto_inherited = true;
        pos_ += 2;
      } else if (rest.starts_with("P")) {
        acl.is_protected = true;
        pos_ += 1;
      } else if (rest.size() >= 2 && rest[1] == ':') {
        return acl;  // the next section
      } else {
        return Bad("invalid access list flag");
      }
    }
    while (pos_ < text_.size() && text_[pos_] == '(') {
      size_t close = text_.find(')', pos_);
      if (close == std::string_view::npos) return Bad("unterminated entry");
      auto ace = ParseAce(text_.substr(pos_ + 1, close - pos_ - 1), sacl);
      if (!ace) return Fail(ace.error());
      acl.aces.push_back(std::move(*ace));
      pos_ = close + 1;
    }
    if (acl.null_acl && !acl.aces.empty()) return Bad("entries in a null access list");
    if (pos_ < text_.size() && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == ':')) {
      return Bad("unexpected text after the entries");
    }
    return acl;
  }

  Result<Ace> ParseAce(std::string_view body, bool sacl) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    for (;;) {
      size_t j = body.find(';', i);
      if (j == std::string_view::npos) {
        fields.push_back(body.substr(i));
        break;
      }
      fields.push_back(body.substr(i, j - i));
      i = j + 1;
    }
    // type;flags;rights;object guid;inherit object guid;account sid
    if (fields.size() != 6) return Bad("an entry needs six fields");
    Ace ace;
    const TypeCode* type = nullptr;
    for (const TypeCode& t : kAceTypes) {
      if (fields[0] == t.code) type = &t;
    }
    if (type == nullptr) return Bad("unknown entry type");
    bool audit = type->type == AceType::kAudit || type->type == AceType::kAlarm ||
                 type->type == AceType::kObjectAudit || type->type == AceType::kObjectAlarm;
    if (audit != sacl) return Bad(sacl ? "an access entry in the audit list" : "an audit entry in the access list");
    ace.type = type->type;

    auto flags = Codes(fields[1], kAceFlagCodes);
    if (!flags) return Bad("invalid entry flags");
    ace.flags = *flags;

    if (fields[2].starts_with("0x") || fields[2].starts_with("0X")) {
      std::string_view hex = fields[2].substr(2);
      if (hex.empty() || hex.size() > 8) return Bad("invalid access rights");
      uint32_t v = 0;
      for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return Bad("invalid access rights");
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
      }
      ace.rights = v;
    } else {
      auto rights = Codes(fields[2], kRightCodes);
      if (!rights || fields[2].empty()) return Bad("invalid access rights");
      ace.rights = *rights;
    }

    for (int k : {3, 4}) {
      if (!fields[k].empty() && (!type->object || !IsGuid(fields[k]))) return Bad("invalid object type");
    }
    ace.object_guid = std::string(fields[3]);
    ace.inherit_object_guid = std::string(fields[4]);

    auto sid = SidOf(fields[5]);
    if (!sid) return Bad("invalid SID");
    ace.trustee = std::move(*sid);
    return ace;
  }

  template <size_t N>
  static std::optional<uint32_t> Codes(std::string_view s, const std::array<Code, N>& table) {
    if (s.size() % 2 != 0) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < s.size(); i += 2) {
      std::string_view two = s.substr(i, 2);
      bool found = false;
      for (const Code& c : table) {
        if (two == c.code) {
          v |= c.value;
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    }
    return v;
  }

  static bool IsGuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool OwnerClass(const std::string& sid) {
  for (std::string_view s : kOwnerClass) {
    if (sid == s) return true;
  }
  return false;
}

mode_t BitsFor(uint32_t rights, bool dir) {
  mode_t m = 0;
  if ((rights & (kGenericAll | kGenericRead | kFileReadData)) != 0) m |= 0400;
  if ((rights & (kGenericAll | kGenericWrite | kFileWriteData)) != 0) m |= 0200;
  // A folder needs the search bit to be usable; files keep no execute bit.
  if (dir && (rights & (kGenericAll | kGenericExecute | kFileExecute | kGenericRead | kFileReadData)) != 0) {
    m |= 0100;
  }
  return m;
}

Status ApplyToChildren(int dirfd, const std::string& path, const OwnerOnlyModes& modes, int depth) {
  // Inheritance through a tree this deep is not something the product's folders have.
  if (depth > 64) return Fail(Error::FromErrno(ELOOP, "walk " + path));
  int listfd = ::dup(dirfd);
  if (listfd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  DIR* dir = ::fdopendir(listfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(listfd);
    return Fail(Error::FromErrno(err, "open " + path));
  }
  std::optional<Error> first;
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(Error::FromErrno(errno, "lstat " + child));
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) note(Error::FromErrno(errno, "open " + child));
        continue;
      }
      if (modes.child_dir && ::fchmod(sub, *modes.child_dir) != 0) note(Error::FromErrno(errno, "chmod " + child));
      if (modes.propagate) {
        if (auto r = ApplyToChildren(sub, child, modes, depth + 1); !r) note(r.error());
      }
      ::close(sub);
      continue;
    }
    if (!modes.child_file) continue;
    // Never follows a link swapped in since the fstatat: the call fails instead.
    if (::fchmodat(dirfd, name.c_str(), *modes.child_file, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      note(Error::FromErrno(errno, "chmod " + child));
    }
  }
  ::closedir(dir);
  if (first) return Fail(*first);
  return {};
}

}  // namespace

Result<SecurityDescriptor> ParseSddl(std::string_view text) { return Parser(text).Run(); }

Result<OwnerOnlyModes> ModesFor(const Acl& dacl) {
  if (dacl.null_acl) {
    return Fail(WrapAs(Error(kErrAccessListUnsupported),
                       fmt::format("{}: a null access list grants everyone everything", kErrAccessListUnsupported.text)));
  }
  uint32_t self = 0, files = 0, dirs = 0;
  bool any_file = false, any_dir = false, propagate = false;
  for (const Ace& ace : dacl.aces) {
    if (ace.type != AceType::kAllow) {
      return Fail(WrapAs(Error(kErrAccessListUnsupported),
                         fmt::format("{}: only allow entries are supported", kErrAccessListUnsupported.text)));
    }
    if (!OwnerClass(ace.trustee)) {
      return Fail(WrapAs(Error(kErrAccessListUnsupported),
                         fmt::format("{}: trustee {}", kErrAccessListUnsupported.text, ace.trustee)));
    }
    if ((ace.flags & kAceInheritOnly) == 0) self |= ace.rights;
    if ((ace.flags & kAceObjectInherit) != 0) {
      files |= ace.rights;
      any_file = true;
    }
    if ((ace.flags & kAceContainerInherit) != 0) {
      dirs |= ace.rights;
      any_dir = true;
    }
    if ((ace.flags & (kAceObjectInherit | kAceContainerInherit)) != 0 && (ace.flags & kAceNoPropagate) == 0) {
      propagate = true;
    }
  }
  OwnerOnlyModes modes;
  modes.file = BitsFor(self, false);
  modes.dir = BitsFor(self, true);
  if (any_file) modes.child_file = BitsFor(files, false);
  if (any_dir) modes.child_dir = BitsFor(dirs, true);
  modes.propagate = propagate;
  return modes;
}

Status ApplyProtectedDacl(std::string_view path, const Acl& dacl) {
  auto modes = ModesFor(dacl);
  if (!modes) return Fail(modes.error());
  std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat " + p));
  if (S_ISLNK(st.st_mode)) return Fail(Error::FromErrno(ELOOP, "chmod " + p));
  if (!S_ISDIR(st.st_mode)) {
    if (::fchmodat(AT_FDCWD, p.c_str(), modes->file, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Error::FromErrno(errno, "chmod " + p));
    }
    return {};
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + p));
  Status result;
  if (::fchmod(fd, modes->dir) != 0) {
    result = Fail(Error::FromErrno(errno, "chmod " + p));
  } else if (modes->child_file || modes->child_dir) {
    result = ApplyToChildren(fd, p, *modes, 0);
  }
  ::close(fd);
  return result;
}

}  // namespace tovra::platform
