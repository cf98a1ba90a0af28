#pragma once

// A file system for power-cut tests. Every operation goes on to the real files, so the engine
// runs as it always does; the operations on the files and directories under one root are also
// recorded, with their data. From the record, PowerCutReplay builds what a file system keeps of
// the root after a power cut at any point, under one of three rules. Files and directories are
// modelled as inodes apart from their names, so that renames over a name, removals and names
// that outlive their flush come out right.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "quellmar/core/file_system.h"

namespace quellmar::testing {

// What a power cut keeps.
enum class CutRule : uint8_t {
  // A file's data only through a flush of that file; a directory entry (a create, a rename, a
  // removal) only through a flush of its directory.
  Strict,
  // Strict, and every flush also makes every directory change made before it durable, as ext4
  // and xfs do in practice (their journal commits them together).
  Journaled,
  // Journaled, and of each file's bytes appended since its last flush a random prefix is kept.
  Torn,
};

const char* cut_rule_name(CutRule rule);

// One recorded operation.
struct RecordedOp {
  enum class Kind : uint8_t {
    Create,     // a new file `node` named `name` in `dir`
    Mkdir,      // a new directory `node` named `name` in `dir`
    Write,      // `bytes` written to `node` at `offset`
    Truncate,   // `node` cut (or grown) to `offset` bytes
    Sync,       // `node` flushed
    SyncStart,  // flush number `flush` of `node` started: it covers the data as it is now
    SyncDone,   // flush number `flush` completed
    SyncDir,    // directory `node` flushed
    Rename,     // `node`, named `name` in `dir`, renamed to `to_name` in `to_dir`
    Remove,     // the file named `name` in `dir` removed
    Rmdir,      // the directory named `name` in `dir` removed
  };
  Kind kind = Kind::Write;
  uint32_t node = 0;
  uint32_t dir = 0;
  std::string name;
  uint32_t to_dir = 0;
  std::string to_name;
  uint64_t offset = 0;
  std::string bytes;
  uint64_t flush = 0;

  // Whether a cut right after it is one worth trying on its own: a completed flush, a rename or a
  // removal.
  bool is_barrier() const;
  // A short description for messages ("sync text_store.bin", "rename a.tmp -> a").
  std::string describe() const;
};

class PowerCutFileSystem final : public FileSystemWrapper {
 public:
  // Records what is done under `root`, an existing empty directory; everything goes on to
  // `target`. Paths are taken as they are given (no links under the root are followed).
  PowerCutFileSystem(FileSystem& target, std::string root);

  // The number of operations recorded so far: the index of the next one.
  size_t ops() const;
  std::vector<RecordedOp> log() const;

  // Planted faults, for showing that a check catches them: flushes that still reach the files
  // but that the record leaves out, as if the engine had never made them.
  void forget_dir_flushes(bool on);
  // The flushes of files whose name ends with `suffix` ("" for none).
  void forget_flushes_of(std::string suffix);

  Result<UniqueFd> open(const std::string& path, const OpenOptions& options) override;
  Status write(const UniqueFd& fd, const void* data, size_t n, const std::string& path) override;
  Status pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                const std::string& path) override;
  Status sync(const UniqueFd& fd, const std::string& path) override;
  std::unique_ptr<FlushInFlight> start_sync(const UniqueFd& fd, const std::string& path) override;
  Status truncate(const UniqueFd& fd, uint64_t size, const std::string& path) override;
  Status mkdir(const std::string& path) override;
  Status rmdir(const std::string& path) override;
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status sync_dir(const std::string& path) override;

 private:
  class RecordedFlush;

  // The directory node and the name a path under the root names (the root itself: none).
  struct Place {
    uint32_t dir = 0;
    std::string name;
  };
  bool place_of(const std::string& path, Place& out) const;
  // The node a path under the root names, the root included.
  bool node_of(const std::string& path, uint32_t& out) const;
  // The node a descriptor opened through this file system is open on.
  struct OpenFile {
    uint32_t node = 0;
    bool append = false;
    bool forget_flushes = false;
  };
  bool open_file(const UniqueFd& fd, OpenFile& out) const;
  void record(RecordedOp op);
  uint32_t new_node(bool dir);
  // The pieces of the record (the caller holds mu_).
  static RecordedOp op_on(RecordedOp::Kind kind, uint32_t node, uint64_t offset = 0);
  // An operation on the file open as `fd` (none for a descriptor not opened here, nor for a
  // flush the record is to forget); `data` is what a write wrote.
  void record_on_file(const UniqueFd& fd, RecordedOp::Kind kind, uint64_t offset = 0,
                      const void* data = nullptr, size_t n = 0);
  // A directory made (Mkdir) or a name removed (Remove, Rmdir) at `path`.
  void record_name_change(const std::string& path, RecordedOp::Kind kind);

  std::string root_;
  mutable std::mutex mu_;
  std::vector<RecordedOp> log_;
  // The names as they are now: for each node, whether it is a directory and its entries.
  struct LiveNode {
    bool dir = false;
    std::map<std::string, uint32_t> entries;
  };
  std::vector<LiveNode> nodes_;
  std::unordered_map<int, OpenFile> open_;
  uint64_t flushes_ = 0;
  bool forget_dir_flushes_ = false;
  std::string forget_suffix_;
};

// Replays a record forward and builds the state a power cut leaves at each point.
class PowerCutReplay {
 public:
  PowerCutReplay(const std::vector<RecordedOp>& log, CutRule rule);

  // Applies the operations before index `n` (a cut after the first n); never goes back.
  void advance_to(size_t n);
  // Builds under `out`, an existing empty directory, the root as a power cut now leaves it. `rng`
  // picks the torn prefixes.
  void materialize(const std::string& out, std::mt19937_64& rng) const;

 private:
  struct Node {
    bool dir = false;
    std::string data;     // as the operations left it
    std::string durable;  // as its last flush left it
    std::map<std::string, uint32_t> entries;
    std::map<std::string, uint32_t> durable_entries;
  };
  void apply(const RecordedOp& op);
  void flushed();  // a flush completed: under the journaled rules every name change is kept
  void build(const Node& dir, const std::string& out, std::mt19937_64& rng) const;

  const std::vector<RecordedOp>& log_;
  CutRule rule_;
  size_t applied_ = 0;
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, std::string> started_;  // flush number -> data it covers
};

// The default file system with every flush left out (flushes succeed at once): for scratch
// files, whose survival of a cut the record decides, so that a run waits on no device.
FileSystem& no_flush_file_system();

// The files under `root`, by path relative to it ("d/f"), with their bytes.
std::map<std::string, std::string> files_under(const std::string& root);
// The files a cut after the whole of `log` leaves under `rule`.
std::map<std::string, std::string> files_after_cut(const std::vector<RecordedOp>& log, CutRule rule,
                                                   uint64_t seed = 1);

}  // namespace quellmar::testing
