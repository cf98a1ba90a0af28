#include "quellmar/core/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "quellmar/core/str_cat.h"

namespace quellmar {

namespace {

EngineError os_error(int err) { return EngineError::io(IoError::from_errno(err)); }

EngineError not_regular(const std::string& path) {
  return EngineError::io(IoError::invalid_data(str_cat(path, " is not a regular file")));
}

EngineError is_link(const std::string& path) {
  return EngineError::io(IoError::invalid_data(
      str_cat(path, " is a symbolic link; the engine does not follow links to its own files")));
}

bool names_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Opens `path` with `flags`, which must name a regular file (or, with O_DIRECTORY, a directory).
// The open itself never waits: a FIFO would block it until the other end opens, so it is made
// non-blocking and the type checked on the descriptor before anything is read or written.
Result<UniqueFd> open_with(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW refuses a link with ELOOP. (An exclusive create finds the name taken instead,
    // and says so: its caller may try another name.)
    if ((flags & O_NOFOLLOW) != 0 && err == ELOOP && names_link(path)) {
      return is_link(path);
    }
    // A FIFO without a reader refuses a non-blocking open for writing.
    struct stat st;
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return not_regular(path);
    }
    return os_error(err);
  }
  UniqueFd owned(fd);
  if ((flags & O_DIRECTORY) == 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path);
  }
  // Of the flags opened with, only O_APPEND is one that F_SETFL sets.
  if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) return os_error(errno);
  return owned;
}

Status fsync_fd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return Status::ok();
}

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.type = FileStatus::Type::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = FileStatus::Type::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = FileStatus::Type::Link;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.owner_exec = (st.st_mode & S_IXUSR) != 0;
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One kernel context per thread, set up on first use and kept until the thread ends, with at
// most one flush in flight: a wait then reaps exactly its own completion.
class AioContext {
 public:
  ~AioContext() {
    if (state_ == State::Usable) ::syscall(SYS_io_destroy, ctx_);
  }

  // Submits a flush of fd; false when the kernel would not take it (the caller then flushes
  // synchronously).
  bool submit(int fd) {
    if (busy_ || !usable()) return false;
    struct iocb cb;
    std::memset(&cb, 0, sizeof cb);
    cb.aio_lio_opcode = IOCB_CMD_FSYNC;
    cb.aio_fildes = static_cast<uint32_t>(fd);
    struct iocb* list[1] = {&cb};
    long rc;
    do {
      rc = ::syscall(SYS_io_submit, ctx_, 1L, list);
    } while (rc < 0 && (errno == EINTR || errno == EAGAIN));
    if (rc != 1) {
      // No asynchronous flush for this kind of file (EINVAL) or none at all: the synchronous
      // flush tells the caller what the file's flush really gives.
      if (rc < 0 && (errno == ENOSYS || errno == EPERM)) state_ = State::Unsupported;
      return false;
    }
    busy_ = true;
    return true;
  }

  // Whether the flush submitted last has completed, without waiting; its errno goes to *err
  // when it has (it is then reaped).
  bool poll(int* err) {
    struct timespec zero = {0, 0};
    return collect(0, &zero, err);
  }

  // Waits for the flush submitted last; its errno, or 0.
  int reap() {
    int err = 0;
    (void)collect(1, nullptr, &err);
    return err;
  }

 private:
  enum class State { Unprobed, Usable, Unsupported };

  // Takes the completion of the flush in flight, waiting for it at most `timeout` (null: for as
  // long as it takes; with min_nr 0 a zero timeout only looks). False when it has not completed;
  // else its errno, or 0, goes to *err.
  bool collect(long min_nr, struct timespec* timeout, int* err) {
    struct io_event ev;
    long rc;
    do {
      rc = ::syscall(SYS_io_getevents, ctx_, min_nr, 1L, &ev, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && min_nr == 0) return false;
    busy_ = false;
    *err = rc == 1 ? (ev.res < 0 ? static_cast<int>(-ev.res) : 0) : (rc < 0 ? errno : EIO);
    return true;
  }

  bool usable() {
    if (state_ == State::Unprobed) {
      state_ = ::syscall(SYS_io_setup, 4L, &ctx_) == 0 ? State::Usable : State::Unsupported;
    }
    return state_ == State::Usable;
  }

  aio_context_t ctx_ = 0;
  State state_ = State::Unprobed;
  bool busy_ = false;
};

thread_local AioContext t_aio;

// A flush the kernel runs; waited for on the thread that started it (its context is that
// thread's).
class KernelFlush final : public FlushInFlight {
 public:
  ~KernelFlush() override {
    if (in_flight_) (void)t_aio.reap();
  }

  bool done() override {
    if (!in_flight_) return true;
    int err = 0;
    if (!t_aio.poll(&err)) return false;
    in_flight_ = false;
    if (err) result_ = os_error(err);
    return true;
  }

  Status wait() override {
    if (in_flight_) {
      in_flight_ = false;
      if (int err = t_aio.reap()) result_ = os_error(err);
    }
    return std::move(result_);
  }

  bool in_background() const override { return in_flight_; }

 private:
  Status result_;
  bool in_flight_ = true;
};

}  // namespace

Result<UniqueFd> PosixFileSystem::open(const std::string& path, const OpenOptions& options) {
  int flags = 0;
  switch (options.access) {
    case OpenOptions::Access::Read:
      flags = O_RDONLY;
      break;
    case OpenOptions::Access::Write:
      flags = O_WRONLY;
      break;
    case OpenOptions::Access::Append:
      flags = O_WRONLY | O_APPEND;
      break;
  }
  switch (options.create) {
    case OpenOptions::Create::Never:
      break;
    case OpenOptions::Create::IfMissing:
      flags |= O_CREAT;
      break;
    case OpenOptions::Create::Exclusive:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  if (options.truncate) flags |= O_TRUNC;
  if (options.links == Links::Refuse) flags |= O_NOFOLLOW;
  return open_with(path, flags, (flags & O_CREAT) != 0 ? 0666 : 0);
}

Status PosixFileSystem::write(const UniqueFd& fd, const void* data, size_t n, const std::string&) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (w == 0) return os_error(EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::ok();
}

Status PosixFileSystem::pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                               const std::string&) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd.get(), p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (w == 0) return os_error(EIO);
    p += w;
    off += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return Status::ok();
}

Result<size_t> PosixFileSystem::pread(const UniqueFd& fd, void* buf, size_t n, uint64_t off) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd.get(), p + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status PosixFileSystem::sync(const UniqueFd& fd, const std::string&) { return fsync_fd(fd.get()); }

std::unique_ptr<FlushInFlight> PosixFileSystem::start_sync(const UniqueFd& fd, const std::string&) {
  if (t_aio.submit(fd.get())) {
    return std::make_unique<KernelFlush>();
  }
  return std::make_unique<CompletedFlush>(fsync_fd(fd.get()));
}

void PosixFileSystem::start_writeback(const UniqueFd& fd, uint64_t off, uint64_t n) {
  (void)::sync_file_range(fd.get(), static_cast<off64_t>(off), static_cast<off64_t>(n),
                          SYNC_FILE_RANGE_WRITE);
}

Status PosixFileSystem::truncate(const UniqueFd& fd, uint64_t size, const std::string&) {
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return Status::ok();
}

Result<FileStatus> PosixFileSystem::fstat(const UniqueFd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  return status_of(st);
}

Result<bool> PosixFileSystem::lock(const UniqueFd& fd, bool wait) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return false;
    return os_error(errno);
  }
}

Result<FileStatus> PosixFileSystem::stat(const std::string& path, Links links) {
  struct stat st;
  const int rc = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return os_error(errno);
  return status_of(st);
}

Status PosixFileSystem::mkdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return os_error(errno);
  return Status::ok();
}

Status PosixFileSystem::rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return os_error(errno);
  return Status::ok();
}

Result<std::vector<std::string>> PosixFileSystem::list_dir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return os_error(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return os_error(errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  return names;
}

Status PosixFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return Status::ok();
}

Status PosixFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return Status::ok();
}

Status PosixFileSystem::sync_dir(const std::string& path) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_with(path, O_RDONLY | O_DIRECTORY, 0));
  QM_RETURN_IF_ERROR(fsync_fd(fd.get()));
  return fd.close();
}

Result<std::string> PosixFileSystem::real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return os_error(errno);
  return std::string(buf);
}

PosixFileSystem& posix_file_system() {
  static PosixFileSystem* const fs = new PosixFileSystem();
  return *fs;
}

}  // namespace quellmar
