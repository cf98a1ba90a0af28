/*
 * Keeps the process-wide FileSystem in one atomic pointer that set_file_system stores and
 * file_system() loads, falling back to the POSIX implementation while it is null; ScopedFileSystem
 * saves and restores that pointer around a scope. UniqueFd's closing lives here too.
 */
#include "quellmar/core/file_system.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quellmar/core/posix_file_system.h"

namespace quellmar {

namespace {

std::atomic<FileSystem*> g_installed{nullptr};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

Status UniqueFd::close() {
  if (fd_ < 0) return Status::ok();
  int fd = fd_;
  // Marked closed before the call, so a failed close still leaves the object invalid and a second
  // close returns ok.
  fd_ = -1;
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return EngineError::io(IoError::from_errno(errno));
  return Status::ok();
}

FileSystem& file_system() {
  FileSystem* fs = g_installed.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posix_file_system();
}

void set_file_system(FileSystem* fs) { g_installed.store(fs, std::memory_order_release); }

ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : before_(g_installed.load(std::memory_order_acquire)) {
  set_file_system(&fs);
}

ScopedFileSystem::~ScopedFileSystem() { set_file_system(before_); }

}  // namespace quellmar
