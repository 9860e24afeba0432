#include "internal/hooklistener/program_pages.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/large_pages.h"
#include "internal/testutil/temp_env.h"

namespace tovra::hooklistener {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Segment {
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t offset, filesz;
};

// An ELF header with the given program headers right after it.
std::string ElfHeader(const std::vector<Segment>& segments, unsigned char cls = ELFCLASS64) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = cls;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<Elf64_Half>(segments.size());
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  for (const Segment& s : segments) {
    Elf64_Phdr ph{};
    ph.p_type = s.type;
    ph.p_flags = s.flags;
    ph.p_offset = s.offset;
    ph.p_filesz = s.filesz;
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  }
  return out;
}

TEST(ReadOnlyChunks, TheLargePagesOfTheCodeAndConstants) {
  // The hook program's layout: constants, code, relocated data, data.
  const std::vector<Segment> hook = {{PT_LOAD, PF_R, 0, 0x1076ec},
                                     {PT_LOAD, PF_R | PF_X, 2 * kMiB, 0x316610},
                                     {PT_LOAD, PF_R | PF_W, 6 * kMiB, 0xe358},
                                     {PT_LOAD, PF_R | PF_W, 8 * kMiB, 0x2668},
                                     {PT_TLS, PF_R, 6 * kMiB, 0x70}};
  struct Case {
    const char* name;
    std::string header;
    std::uint64_t file_size;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"code and constants, writable segments left out", ElfHeader(hook), 84 * kMiB, {0, 2 * kMiB, 4 * kMiB}},
      {"only large pages whole within the file", ElfHeader(hook), 5 * kMiB + kMiB / 2, {0, 2 * kMiB}},
      {"a segment reaching past the file's end", ElfHeader({{PT_LOAD, PF_R | PF_X, 0, 9 * kMiB}}), 4 * kMiB, {}},
      {"segments sharing a large page count it once",
       ElfHeader({{PT_LOAD, PF_R, 0x1000, 0x1000}, {PT_LOAD, PF_R | PF_X, 0x3000, 0x1000}}),
       4 * kMiB,
       {0}},
      {"at most eight", ElfHeader({{PT_LOAD, PF_R | PF_X, 0, 40 * kMiB}}), 64 * kMiB,
       {0, 2 * kMiB, 4 * kMiB, 6 * kMiB, 8 * kMiB, 10 * kMiB, 12 * kMiB, 14 * kMiB}},
      {"writable only", ElfHeader({{PT_LOAD, PF_R | PF_W, 0, 4 * kMiB}}), 8 * kMiB, {}},
      {"a 32-bit file", ElfHeader(hook, ELFCLASS32), 84 * kMiB, {}},
      {"not an ELF file", std::string(4096, 'x'), 84 * kMiB, {}},
      {"program headers cut off", ElfHeader(hook).substr(0, sizeof(Elf64_Ehdr) + 10), 84 * kMiB, {}},
      {"too short for a header", "\x7f" "ELF", 84 * kMiB, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadOnlyChunks(c.header, c.file_size), c.want) << c.name;
  }
}

TEST(MayCollapse, OnlyRootsFilesNobodyElseMayWrite) {
  struct Case {
    mode_t mode;
    uid_t uid;
    bool want;
  };
  const std::vector<Case> cases = {
      {S_IFREG | 0755, 0, true},    {S_IFREG | 0700, 0, true},     {S_IFREG | 0775, 0, false},
      {S_IFREG | 0757, 0, false},   {S_IFREG | 0755, 1000, false}, {S_IFDIR | 0755, 0, false},
      {S_IFLNK | 0777, 0, false},
  };
  for (const Case& c : cases) {
    struct ::stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    EXPECT_EQ(MayCollapse(st), c.want) << std::oct << c.mode << " uid " << std::dec << c.uid;
  }
}

// A process table with one process whose program is a file of this test.
class ProgramPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the programs collapsed are root's; sessions and CI run as root";
    program_ = env_.Path("bin/tool");
    std::filesystem::create_directories(program_.parent_path());
    std::ofstream(program_) << ElfHeader({{PT_LOAD, PF_R | PF_X, 0, 3 * kMiB}}) << std::string(5 * kMiB, '\0');
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    std::filesystem::create_directories(env_.Path("proc/42"));
    std::filesystem::create_symlink(program_, env_.Path("proc/42/exe"));
  }
  ProgramPages::Options Options() {
    ProgramPages::Options o;
    o.proc_root = env_.Path("proc").string();
    o.now = [this] { return now_; };
    o.collapse = [this](int fd, std::uint64_t offset) -> Status {
      struct ::stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      std::lock_guard lock(mu_);
      calls_.push_back({st.st_ino, offset});
      return {};
    };
    return o;
  }
  std::vector<std::pair<ino_t, std::uint64_t>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  ino_t Inode() const {
    struct ::stat st {};
    EXPECT_EQ(::stat(program_.c_str(), &st), 0);
    return st.st_ino;
  }

  testutil::TempEnv env_;
  std::filesystem::path program_;
  ProgramPages::Clock::time_point now_ = ProgramPages::Clock::time_point(std::chrono::hours(1));
  std::mutex mu_;
  std::vector<std::pair<ino_t, std::uint64_t>> calls_;
};

TEST_F(ProgramPagesTest, AServedProgramIsCollapsedOnceUntilTheRecheck) {
  ProgramPages pages(Options());
  pages.Note(42);
  pages.Drain();
  const ino_t ino = Inode();
  using Want = std::vector<std::pair<ino_t, std::uint64_t>>;
  EXPECT_EQ(Calls(), (Want{{ino, 0}, {ino, 2 * kMiB}}));
  EXPECT_EQ(pages.Collapsed(), 2u);

  // Served again within the recheck: let be.
  now_ += std::chrono::seconds(9);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(Calls().size(), 2u);

  // Past it: the file is looked at again.
  now_ += std::chrono::seconds(2);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ProgramPagesTest, AProgramWhoseFrameWasNotServedDoesNotHoldItsFileBack) {
  ProgramPages pages(Options());
  // Taken before its frame, which was then refused: never handed on.
  EXPECT_TRUE(pages.Due(42).ok());
  pages.Drain();
  EXPECT_TRUE(Calls().empty());
  // The next one, served, is collapsed at once.
  pages.Submit(pages.Due(42));
  pages.Drain();
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_FALSE(pages.Due(42).ok()) << "handled within the recheck";
}

TEST_F(ProgramPagesTest, FilesOthersMayWriteAndGoneProcessesAreLetBe) {
  ProgramPages pages(Options());
  pages.Note(43);  // no such process
  pages.Note(0);
  pages.Note(-1);
  std::filesystem::permissions(program_, std::filesystem::perms(0775));
  pages.Note(42);
  pages.Drain();
  ASSERT_EQ(::chown(program_.c_str(), 65534, 65534), 0);
  std::filesystem::permissions(program_, std::filesystem::perms(0755));
  now_ += std::chrono::minutes(1);
  pages.Note(42);
  pages.Drain();
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(pages.Collapsed(), 0u);
}

TEST_F(ProgramPagesTest, AFailedCollapseIsNotCountedAndIsTriedAgainAfterTheRetry) {
  ProgramPages::Options o = Options();
  int attempts = 0;
  bool fail = true;
  o.collapse = [&](int, std::uint64_t) -> Status {
    ++attempts;
    if (fail) return Fail(Error::FromErrno(EAGAIN, "collapse"));
    return {};
  };
  ProgramPages pages(o);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(pages.Collapsed(), 0u);
  EXPECT_EQ(attempts, 2);  // both large pages were tried

  // Within the retry: let be. After it, though well within the recheck: again.
  now_ += std::chrono::milliseconds(500);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(attempts, 2);
  now_ += std::chrono::milliseconds(600);
  fail = false;
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(pages.Collapsed(), 2u);

  // Once it held, the recheck applies.
  now_ += std::chrono::seconds(2);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(attempts, 4);
}

TEST_F(ProgramPagesTest, AKernelWithoutTheFacilityIsAskedOnlyAtTheRecheck) {
  ProgramPages::Options o = Options();
  int attempts = 0;
  o.collapse = [&](int, std::uint64_t) -> Status {
    ++attempts;
    return Fail(Error::FromErrno(EINVAL, "collapse"));
  };
  ProgramPages pages(o);
  pages.Note(42);
  pages.Drain();
  now_ += std::chrono::seconds(2);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(attempts, 2);
  now_ += std::chrono::seconds(9);
  pages.Note(42);
  pages.Drain();
  EXPECT_EQ(attempts, 4);
}

// The kernel's side: a file read back in small pieces is held as one large
// page afterwards, which a later mapping maps with one entry.
TEST(CollapseFileRange, AFileIsMappedWithOneLargePageAfterwards) {
  testutil::TempEnv env;
  const std::string path = env.Path("data").string();
  {
    std::ofstream f(path);
    const std::string kib(1024, 'a');
    for (int i = 0; i < 4 * 1024; ++i) f << kib;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(platform::CollapseFileRange(fd, 4096)) << "an offset off the large-page boundary is refused";
  const Status st = platform::CollapseFileRange(fd, 0);
  if (!st) {
    ::close(fd);
    GTEST_SKIP() << "this kernel or file system keeps no large pages of files: " << st.error().Text();
  }
  // Map the first 2 MiB at a large-page boundary and touch it.
  void* reserve = ::mmap(nullptr, 4 * kMiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserve, MAP_FAILED);
  const auto aligned = (reinterpret_cast<std::uintptr_t>(reserve) + 2 * kMiB - 1) & ~std::uintptr_t{2 * kMiB - 1};
  auto* at = static_cast<char*>(::mmap(reinterpret_cast<void*>(aligned), 2 * kMiB, PROT_READ, MAP_PRIVATE | MAP_FIXED,
                                       fd, 0));
  ASSERT_NE(at, MAP_FAILED);
  volatile char c = at[0];
  (void)c;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  long pmd_kib = -1;
  bool in = false;
  const std::string start = fmt::format("{:x}-", aligned);
  while (std::getline(smaps, line)) {
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') && !line.empty() &&
        std::isxdigit(static_cast<unsigned char>(line[0])) != 0) {
      in = line.starts_with(start);
    } else if (in && line.starts_with("FilePmdMapped:")) {
      pmd_kib = std::stol(line.substr(14));
    }
  }
  ::munmap(reserve, 4 * kMiB);
  ::close(fd);
  EXPECT_EQ(pmd_kib, 2048);
}

}  // namespace
}  // namespace tovra::hooklistener
