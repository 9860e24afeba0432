#include "internal/hooklistener/program_pages.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/large_pages.h"

namespace tovra::hooklistener {
namespace {

// The first bytes of a program read for its headers.
constexpr std::size_t kHeaderBytes = 4096;
// Files remembered at once; the oldest goes first.
constexpr std::size_t kSeenFiles = 8;

}  // namespace

std::vector<std::uint64_t> ReadOnlyChunks(std::span<const char> header, std::uint64_t file_size) {
  std::vector<std::uint64_t> out;
  Elf64_Ehdr eh;
  if (header.size() < sizeof eh) return out;
  std::memcpy(&eh, header.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return out;
  }
  if (eh.e_phoff > header.size() || eh.e_phnum > (header.size() - eh.e_phoff) / sizeof(Elf64_Phdr)) return out;
  const std::uint64_t page = platform::kLargePage;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, header.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_filesz == 0) continue;
    if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset) continue;
    const std::uint64_t end = ph.p_offset + ph.p_filesz;
    for (std::uint64_t at = ph.p_offset / page * page; at < end; at += page) {
      if (at + page > file_size) break;
      if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxProgramChunks) out.resize(kMaxProgramChunks);
  return out;
}

bool MayCollapse(const struct ::stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ProgramPages::ProgramPages() : ProgramPages(Options{}) {}

ProgramPages::ProgramPages(Options options) : opt_(std::move(options)) {
  if (!opt_.collapse) opt_.collapse = platform::CollapseFileRange;
}

ProgramPages::~ProgramPages() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (job_ >= 0) ::close(job_);
}

ProgramPages::Clock::time_point ProgramPages::Now() const { return opt_.now ? opt_.now() : Clock::now(); }

platform::UniqueFd ProgramPages::Due(std::int64_t pid) {
  if (pid <= 0) return platform::UniqueFd();
  const std::string exe = fmt::format("{}/{}/exe", opt_.proc_root, pid);
  struct ::stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !MayCollapse(st)) return platform::UniqueFd();
  {
    std::lock_guard lock(mu_);
    if (stop_ || working_ || job_ >= 0 || Recent(st.st_dev, st.st_ino, Now())) return platform::UniqueFd();
  }
  // The file the process runs, whatever its name is by the time the worker
  // reads it.
  return platform::UniqueFd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
}

void ProgramPages::Submit(platform::UniqueFd program) {
  if (!program.ok()) return;
  struct ::stat st {};
  if (::fstat(program.get(), &st) != 0) return;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Now();
    Seen* seen = Find(st.st_dev, st.st_ino);
    if (stop_ || working_ || job_ >= 0 || (seen != nullptr && now - seen->at < opt_.recheck)) return;
    // Marked here, once a frame of it was served: a program whose frames
    // are refused does not hold the file back.
    if (seen == nullptr) {
      if (seen_.size() >= kSeenFiles) {
        seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                     [](const Seen& a, const Seen& b) { return a.at < b.at; }));
      }
      seen_.push_back({st.st_dev, st.st_ino, now});
    } else {
      seen->at = now;
    }
    job_ = program.Release();
    if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
  }
  cv_.notify_one();
}

ProgramPages::Seen* ProgramPages::Find(dev_t dev, ino_t ino) {
  for (Seen& s : seen_) {
    if (s.dev == dev && s.ino == ino) return &s;
  }
  return nullptr;
}

bool ProgramPages::Recent(dev_t dev, ino_t ino, Clock::time_point now) {
  const Seen* s = Find(dev, ino);
  return s != nullptr && now - s->at < opt_.recheck;
}

void ProgramPages::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (job_ < 0 && !working_); });
}

std::uint64_t ProgramPages::Collapsed() {
  std::lock_guard lock(mu_);
  return collapsed_;
}

void ProgramPages::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || job_ >= 0; });
    if (stop_) return;
    const int fd = job_;
    job_ = -1;
    working_ = true;
    lock.unlock();
    Work(fd);
    ::close(fd);
    lock.lock();
    working_ = false;
    cv_.notify_all();
  }
}

void ProgramPages::Work(int fd) {
  // The checks again on what was opened: the name may have been replaced
  // since it was looked at.
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !MayCollapse(st)) return;
  std::array<char, kHeaderBytes> header{};
  const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
  if (n <= 0) return;
  const std::vector<std::uint64_t> chunks =
      ReadOnlyChunks(std::span<const char>(header.data(), static_cast<std::size_t>(n)),
                     static_cast<std::uint64_t>(st.st_size));
  std::uint64_t done = 0;
  bool transient = false;
  for (const std::uint64_t at : chunks) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    // A failure leaves the file as it was: for the moment (no large page
    // free, pages not yet written back), or for good (no support for it
    // here).
    Status st_collapse = opt_.collapse(fd, at);
    if (st_collapse) {
      ++done;
      continue;
    }
    const int code = st_collapse.error().OwnCode().value();
    transient = transient || code == EAGAIN || code == ENOMEM || code == EBUSY;
  }
  std::lock_guard lock(mu_);
  collapsed_ += done;
  if (!transient) return;
  // Tried again after the retry rather than the recheck.
  if (Seen* seen = Find(st.st_dev, st.st_ino)) seen->at = Now() - opt_.recheck + opt_.retry;
}

}  // namespace tovra::hooklistener
