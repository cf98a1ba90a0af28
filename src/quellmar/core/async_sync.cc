/*
 * Implements the background flush and the two-step durable append. start() opens the file, notes
 * its size before the write, writes, and starts an AsyncSync. finish() waits for that flush,
 * flushes the directory when the file was created, then closes. On any failure it cuts the file
 * back to the noted size.
 */
#include "quellmar/core/async_sync.h"

#include "quellmar/core/internal_fault.h"
#include "quellmar/core/posix_file.h"

namespace quellmar {

AsyncSync::AsyncSync(const UniqueFd& fd, const std::string& path)
    : flush_(file_system().start_sync(fd, path)) {}

Status AsyncSync::wait() {
  // wait() may be called only once; the flag turns a second call into a check failure.
  QM_CHECK(!waited_);
  waited_ = true;
  return flush_->wait();
}

Result<PendingAppend> PendingAppend::start(const std::string& path, const void* bytes, size_t n,
                                           bool create, std::optional<uint64_t>* left_behind) {
  bool created = false;
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_append(path, create, &created));
  QM_ASSIGN_OR_RETURN(const uint64_t before, fd_size(fd));
  if (Status st = write_all(fd, bytes, n, path); !st.is_ok()) {
    // The failed write's bytes stay in the file only when the cut fails, and then the caller
    // learns where they begin.
    if (!cut_back(fd, before, path).is_ok() && left_behind) *left_behind = before;
    return st;
  }
  AsyncSync sync(fd, path);
  return PendingAppend(path, std::move(fd), before, created, std::move(sync));
}

bool PendingAppend::done() { return sync_.done(); }

Result<uint64_t> PendingAppend::finish(std::optional<uint64_t>* left_behind) {
  Status st = sync_.wait();
  if (st.is_ok() && created_) st = sync_dir(dir_of(path_));
  if (st.is_ok()) st = fd_.close();
  if (st.is_ok()) return before_;
  // The cut needs a valid descriptor; when there is none, no cut is tried and before_ is reported
  // as left behind.
  const bool undone = fd_.valid() && cut_back(fd_, before_, path_).is_ok();
  if (!undone && left_behind) *left_behind = before_;
  return std::move(st).error();
}

}  // namespace quellmar
