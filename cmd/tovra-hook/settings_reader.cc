#include "cmd/tovra-hook/settings_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/safeopen/fdio.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::hook {

std::string ModeString(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out.push_back('d');
  else if (S_ISLNK(mode)) out.push_back('L');
  else if (S_ISFIFO(mode)) out.push_back('p');
  else if (S_ISSOCK(mode)) out.push_back('S');
  else if (S_ISCHR(mode)) out.append("Dc");
  else if (S_ISBLK(mode)) out.push_back('D');
  if (mode & S_ISUID) out.push_back('u');
  if (mode & S_ISGID) out.push_back('g');
  if (mode & S_ISVTX) out.push_back('t');
  if (out.empty()) out.push_back('-');
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out.push_back((mode & (1u << (8 - i))) ? kLetters[i] : '-');
  return out;
}

Result<std::string> ReadHoldSettingsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(Errorf("{} is not a regular file (mode {})", path, ModeString(st.st_mode)));
  }
  auto file = safeopen::Open(path);
  if (!file) return Fail(file.error());
  if (::fstat(file->fd(), &st) != 0) return Fail(Wrap(Error::FromErrno(errno, "fstat"), path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("{} is not a regular file (mode {})", path, ModeString(st.st_mode)));
  }
  auto out = safeopen::ReadUpTo(file->fd(), static_cast<std::uint64_t>(kSettingsReadCap) + 1, 65536, "read");
  if (!out) return Fail(Wrap(out.error(), path));
  if (out->size() > static_cast<std::size_t>(kSettingsReadCap)) {
    return Fail(Errorf("{} is larger than {} bytes, the most the hold check reads", path, kSettingsReadCap));
  }
  return out;
}

Result<std::vector<std::string>> OsListDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno(err, "readdirent " + dir));
  std::sort(names.begin(), names.end());
  return names;
}

Result<FileOwner> OsFileOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return FileOwner{st.st_uid, st.st_mode};
}

}  // namespace tovra::hook
