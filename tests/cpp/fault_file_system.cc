/*
 * Wraps the POSIX file system in one never-destroyed wrapper that asks a test's hook before each
 * operation and, on a nonzero answer, fails the operation with that errno instead of passing it
 * on. set_file_fault_hook and set_synchronous_flushes store into the wrapper's atomics and a pair
 * of flags, then install_while_set installs the wrapper while either flag is on and removes it
 * once both are off. Reads carry no path, so open records each descriptor's path in a
 * mutex-guarded map and pread looks it up there.
 */
#include "fault_file_system.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "quellmar/core/file_system.h"
#include "quellmar/core/posix_file_system.h"

namespace quellmar {

namespace {

// Turns a hook's errno into an I/O EngineError, the failure every overridden operation returns in
// place of calling the target.
EngineError fault(int err) { return EngineError::io(IoError::from_errno(err)); }

class FaultFileSystem final : public FileSystemWrapper {
 public:
  explicit FaultFileSystem(FileSystem& target) : FileSystemWrapper(target) {}

  void set_hook(FileFaultHook hook) { hook_.store(hook); }
  void set_synchronous(bool on) { synchronous_.store(on); }

  Result<UniqueFd> open(const std::string& path, const OpenOptions& options) override {
    if (int err = ask(FileOp::Open, path)) return fault(err);
    Result<UniqueFd> fd = target().open(path, options);
    if (fd.is_ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      // Keyed by descriptor number, so a later open that gets a reused number overwrites the old
      // path.
      opened_as_[fd->get()] = path;
    }
    return fd;
  }
  Status write(const UniqueFd& fd, const void* data, size_t n, const std::string& path) override {
    if (int err = ask(FileOp::Write, path)) return fault(err);
    return target().write(fd, data, n, path);
  }
  Status pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                const std::string& path) override {
    if (int err = ask(FileOp::Write, path)) return fault(err);
    return target().pwrite(fd, data, n, off, path);
  }
  Result<size_t> pread(const UniqueFd& fd, void* buf, size_t n, uint64_t off) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = opened_as_.find(fd.get());
      if (it != opened_as_.end()) path = it->second;
    }
    // An empty path means this descriptor was not opened through the wrapper, and its reads are
    // not offered to the hook.
    if (!path.empty()) {
      if (int err = ask(FileOp::Read, path)) return fault(err);
    }
    return target().pread(fd, buf, n, off);
  }
  Status sync(const UniqueFd& fd, const std::string& path) override {
    if (int err = ask(FileOp::Sync, path)) return fault(err);
    return target().sync(fd, path);
  }
  std::unique_ptr<FlushInFlight> start_sync(const UniqueFd& fd, const std::string& path) override {
    // A failure is reported by wait(), as the device's would be.
    if (int err = ask(FileOp::Sync, path)) return std::make_unique<CompletedFlush>(fault(err));
    // With synchronous flushes on, the flush runs here and comes back already finished, so wait()
    // only reports its result.
    if (synchronous_.load()) return std::make_unique<CompletedFlush>(target().sync(fd, path));
    return target().start_sync(fd, path);
  }
  Status truncate(const UniqueFd& fd, uint64_t size, const std::string& path) override {
    if (int err = ask(FileOp::Truncate, path)) return fault(err);
    return target().truncate(fd, size, path);
  }
  Status remove(const std::string& path) override {
    if (int err = ask(FileOp::Remove, path)) return fault(err);
    return target().remove(path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    // Only the destination path is offered to the hook; the source path is not.
    if (int err = ask(FileOp::Rename, to)) return fault(err);
    return target().rename(from, to);
  }
  Status sync_dir(const std::string& path) override {
    // A directory flush is asked about twice, as the Open of the directory and then as its Sync,
    // and a nonzero answer to either stops it.
    if (int err = ask(FileOp::Open, path)) return fault(err);
    if (int err = ask(FileOp::Sync, path)) return fault(err);
    return target().sync_dir(path);
  }

 private:
  int ask(FileOp op, const std::string& path) {
    // Loaded once, so a hook swapped by another thread mid-call is used whole or not at all.
    FileFaultHook hook = hook_.load();
    return hook != nullptr ? hook(op, path) : 0;
  }

  std::atomic<FileFaultHook> hook_{nullptr};
  std::atomic<bool> synchronous_{false};
  std::mutex mu_;
  std::unordered_map<int, std::string> opened_as_;  // the path each descriptor was opened under
};

// Never destroyed: a thread of a test (the maintenance thread) may still be inside it when the
// hook is taken away.
FaultFileSystem& fault_file_system() {
  static FaultFileSystem* const fs = new FaultFileSystem(posix_file_system());
  return *fs;
}

// The file system is installed while a hook or synchronous flushes are set.
bool g_hooked = false;
bool g_synchronous = false;

void install_while_set() {
  // Holding the ScopedFileSystem keeps the wrapper installed; resetting it brings back the file
  // system installed before.
  static std::unique_ptr<ScopedFileSystem> installed;
  const bool wanted = g_hooked || g_synchronous;
  // Both checks leave an existing installation alone, so turning on the second option while the
  // first is set does not install twice.
  if (wanted && !installed) installed = std::make_unique<ScopedFileSystem>(fault_file_system());
  if (!wanted && installed) installed.reset();
}

}  // namespace

void set_file_fault_hook(FileFaultHook hook) {
  // The hook is stored before installing, so the wrapper is never in place without the hook it
  // should ask.
  fault_file_system().set_hook(hook);
  g_hooked = hook != nullptr;
  install_while_set();
}

void set_synchronous_flushes(bool on) {
  fault_file_system().set_synchronous(on);
  g_synchronous = on;
  install_while_set();
}

}  // namespace quellmar
