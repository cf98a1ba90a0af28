#pragma once

// The file operations of the engine behind one interface. Every open, read, write, flush,
// truncation, directory change and listing that the storage layer, the indexes, the engine,
// snapshots, restores and checkpoints make goes through the installed FileSystem: the free
// functions of posix_file.h call it, and so do the asynchronous flush (async_sync.h), the locked
// temporaries (temp_file.h) and the tar library's reads and writes of archives (snapshot.cc).
//
// The default is the POSIX implementation (posix_file_system.h). A test installs one of its own,
// usually a FileSystemWrapper around the default, to see every byte written and every flush
// made, or to fail chosen operations. Closing a descriptor is not part of the interface: a close
// neither writes nor flushes anything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quellmar/core/result.h"

namespace quellmar {

// Owns one file descriptor. Move-only; the destructor closes quietly, `close()` reports.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; closing twice is harmless.
  Status close();

 private:
  int fd_ = -1;
};

// Whether an open goes through a symbolic link that the path names. The engine's own files are
// never reached through one (a link would let a write land in a file outside the engine's
// directory), so that is the default; a path that a caller gives (a snapshot archive, say) may
// be a link. Links on the way to the last component, the engine directory itself among them,
// are followed either way.
enum class Links : uint8_t { Refuse, Follow };

// How a file is opened.
struct OpenOptions {
  enum class Access : uint8_t {
    Read,
    Write,   // at the descriptor's position (pwrite, or write from offset 0)
    Append,  // every write lands at the end of the file
  };
  enum class Create : uint8_t {
    Never,      // a missing file fails the open
    IfMissing,  // a missing file is created (mode 0666 before umask)
    Exclusive,  // the file must not exist yet; an existing one, or a link, fails with EEXIST
  };
  Access access = Access::Read;
  Create create = Create::Never;
  bool truncate = false;
  Links links = Links::Refuse;
};

// What a file's status says.
struct FileStatus {
  enum class Type : uint8_t { Regular, Directory, Link, Other };
  Type type = Type::Other;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool owner_exec = false;  // the owner's execute bit
};

// A file's flush to stable storage that runs while the caller goes on.
class FlushInFlight {
 public:
  virtual ~FlushInFlight() = default;
  // Whether the flush has completed (its outcome then waits for wait()), without waiting.
  virtual bool done() = 0;
  // The flush's outcome, waiting for it when it is still in flight. Called once.
  virtual Status wait() = 0;
  // Whether the flush still runs in the background.
  virtual bool in_background() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a regular file (see posix_file.h for what each open refuses).
  virtual Result<UniqueFd> open(const std::string& path, const OpenOptions& options) = 0;
  // Writes all n bytes at the descriptor's position (at the end, for Access::Append).
  virtual Status write(const UniqueFd& fd, const void* data, size_t n, const std::string& path) = 0;
  // Writes all n bytes at offset `off`.
  virtual Status pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                        const std::string& path) = 0;
  // Reads up to n bytes at `off`; fewer only at the end of the file.
  virtual Result<size_t> pread(const UniqueFd& fd, void* buf, size_t n, uint64_t off) = 0;
  // Flushes the file's data and size to stable storage (the full device flush of the platform).
  virtual Status sync(const UniqueFd& fd, const std::string& path) = 0;
  // Starts the same flush and returns at once; the descriptor stays open until wait(). A failure
  // to start is reported by wait().
  virtual std::unique_ptr<FlushInFlight> start_sync(const UniqueFd& fd,
                                                    const std::string& path) = 0;
  // A hint that the device may start writing the bytes [off, off + n) back; makes nothing
  // durable and reports nothing.
  virtual void start_writeback(const UniqueFd& fd, uint64_t off, uint64_t n) = 0;
  virtual Status truncate(const UniqueFd& fd, uint64_t size, const std::string& path) = 0;
  virtual Result<FileStatus> fstat(const UniqueFd& fd) = 0;
  // Takes the exclusive advisory lock of the open file (flock), waiting for it with `wait`;
  // false when it is held elsewhere and `wait` is false.
  virtual Result<bool> lock(const UniqueFd& fd, bool wait) = 0;

  // The status of `path`; with Links::Refuse that of a link itself (lstat).
  virtual Result<FileStatus> stat(const std::string& path, Links links) = 0;
  // Creates one directory (mode 0777 before umask); an existing name fails with EEXIST.
  virtual Status mkdir(const std::string& path) = 0;
  // Removes an empty directory.
  virtual Status rmdir(const std::string& path) = 0;
  // Names of the directory's entries, "." and ".." left out, in directory order.
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // Removes a name (unlink).
  virtual Status remove(const std::string& path) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Flushes a directory's entries to stable storage (after a create, rename or removal in it).
  virtual Status sync_dir(const std::string& path) = 0;
  // realpath(3); fails when the path does not exist.
  virtual Result<std::string> real_path(const std::string& path) = 0;
};

// The installed file system: the default POSIX one unless a test installed another.
FileSystem& file_system();
// Installs `fs` for the whole process (nullptr: the default again). The caller keeps `fs` alive
// while it is installed and installs it while no file operation is under way.
void set_file_system(FileSystem* fs);

// Installs a file system for the life of a scope, and the one before it again at its end.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* before_;
};

// Passes every operation on to `target`: a test's file system derives from it and overrides
// what it watches. *target must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  Result<UniqueFd> open(const std::string& path, const OpenOptions& options) override {
    return target_.open(path, options);
  }
  Status write(const UniqueFd& fd, const void* data, size_t n, const std::string& path) override {
    return target_.write(fd, data, n, path);
  }
  Status pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                const std::string& path) override {
    return target_.pwrite(fd, data, n, off, path);
  }
  Result<size_t> pread(const UniqueFd& fd, void* buf, size_t n, uint64_t off) override {
    return target_.pread(fd, buf, n, off);
  }
  Status sync(const UniqueFd& fd, const std::string& path) override {
    return target_.sync(fd, path);
  }
  std::unique_ptr<FlushInFlight> start_sync(const UniqueFd& fd, const std::string& path) override {
    return target_.start_sync(fd, path);
  }
  void start_writeback(const UniqueFd& fd, uint64_t off, uint64_t n) override {
    target_.start_writeback(fd, off, n);
  }
  Status truncate(const UniqueFd& fd, uint64_t size, const std::string& path) override {
    return target_.truncate(fd, size, path);
  }
  Result<FileStatus> fstat(const UniqueFd& fd) override { return target_.fstat(fd); }
  Result<bool> lock(const UniqueFd& fd, bool wait) override { return target_.lock(fd, wait); }
  Result<FileStatus> stat(const std::string& path, Links links) override {
    return target_.stat(path, links);
  }
  Status mkdir(const std::string& path) override { return target_.mkdir(path); }
  Status rmdir(const std::string& path) override { return target_.rmdir(path); }
  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    return target_.list_dir(path);
  }
  Status remove(const std::string& path) override { return target_.remove(path); }
  Status rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  Status sync_dir(const std::string& path) override { return target_.sync_dir(path); }
  Result<std::string> real_path(const std::string& path) override {
    return target_.real_path(path);
  }

 private:
  FileSystem& target_;
};

// A flush that is over before it is returned: what a file system without asynchronous flushes
// gives from start_sync, and what a wrapper gives for a flush it failed.
class CompletedFlush : public FlushInFlight {
 public:
  explicit CompletedFlush(Status outcome) : outcome_(std::move(outcome)) {}
  bool done() override { return true; }
  Status wait() override { return std::move(outcome_); }
  bool in_background() const override { return false; }

 private:
  Status outcome_;
};

}  // namespace quellmar
