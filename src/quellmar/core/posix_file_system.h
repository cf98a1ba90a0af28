#pragma once

// The engine's file system on the POSIX calls of this platform (file_system.h): every call
// retries on EINTR, loops over short reads and writes, and reports failures as EngineError::io
// with the system's text. Flushes are fsync(2); an asynchronous flush goes to the kernel's
// asynchronous I/O interface (no thread of ours), and where that is missing or refused (ENOSYS,
// EPERM, EINVAL, no room for a context) it is made synchronously when started and wait()
// reports its outcome.

#include "quellmar/core/file_system.h"

namespace quellmar {

class PosixFileSystem final : public FileSystem {
 public:
  // Every open refuses anything but a regular file, naming the path (an I/O error of kind
  // "invalid data"), without waiting on a FIFO or reading a device; with Links::Refuse, a path
  // that is a symbolic link is refused the same way ("{path} is a symbolic link ...").
  Result<UniqueFd> open(const std::string& path, const OpenOptions& options) override;
  Status write(const UniqueFd& fd, const void* data, size_t n, const std::string& path) override;
  Status pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                const std::string& path) override;
  Result<size_t> pread(const UniqueFd& fd, void* buf, size_t n, uint64_t off) override;
  Status sync(const UniqueFd& fd, const std::string& path) override;
  std::unique_ptr<FlushInFlight> start_sync(const UniqueFd& fd, const std::string& path) override;
  void start_writeback(const UniqueFd& fd, uint64_t off, uint64_t n) override;
  Status truncate(const UniqueFd& fd, uint64_t size, const std::string& path) override;
  Result<FileStatus> fstat(const UniqueFd& fd) override;
  Result<bool> lock(const UniqueFd& fd, bool wait) override;
  Result<FileStatus> stat(const std::string& path, Links links) override;
  Status mkdir(const std::string& path) override;
  Status rmdir(const std::string& path) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status sync_dir(const std::string& path) override;
  Result<std::string> real_path(const std::string& path) override;
};

// The default file system; never destroyed, so that descriptors closed at exit still find it.
PosixFileSystem& posix_file_system();

}  // namespace quellmar
