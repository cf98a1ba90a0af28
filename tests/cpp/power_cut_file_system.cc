/*
 * Records the file operations a test makes through a wrapped file system, and rebuilds from a
 * prefix of that record the files a power cut could have left behind. PowerCutFileSystem forwards
 * each call to its target first. Only when that call succeeds does it append a RecordedOp to its
 * log and update a shadow tree of numbered nodes for paths under its root, where node 0 is the
 * root itself. Descriptors opened under the root are mapped to their node, so that later writes,
 * truncates and flushes can name it. PowerCutReplay applies a log prefix to its own nodes, keeping
 * current and durable contents apart, and writes out only the durable state the chosen CutRule
 * allows.
 */
#include "power_cut_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "quellmar/core/posix_file_system.h"
#include "quellmar/core/str_cat.h"

namespace quellmar::testing {

namespace {

using Kind = RecordedOp::Kind;

// The components of a path relative to the root, or false when it does not lie under it.
bool relative_parts(const std::string& root, const std::string& path,
                    std::vector<std::string>& parts) {
  // Example: root "/r" and path "/r/a//./b" give {"a","b"}; "/rx/a" fails the separator check, and
  // "/r" itself yields no parts but still returns true.
  parts.clear();
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() > root.size() && path[root.size()] != '/') return false;
  size_t pos = root.size();
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos + 1, next - pos - 1);
    pos = next;
    if (part.empty() || part == ".") continue;
    // Parent steps are refused rather than resolved, so a path that climbs out of the root is
    // never watched.
    if (part == "..") return false;
    parts.push_back(std::move(part));
  }
  return true;
}

void write_whole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked only after the write, so an open failure and a short write both surface here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

const char* cut_rule_name(CutRule rule) {
  switch (rule) {
    case CutRule::Strict:
      return "strict";
    case CutRule::Journaled:
      return "journaled";
    case CutRule::Torn:
      return "torn";
  }
  return "?";
}

// Flush completions and name changes that move or drop an entry count; creates, mkdirs, writes,
// truncates and flush starts do not.
bool RecordedOp::is_barrier() const {
  switch (kind) {
    case Kind::Sync:
    case Kind::SyncDone:
    case Kind::SyncDir:
    case Kind::Rename:
    case Kind::Remove:
    case Kind::Rmdir:
      return true;
    default:
      return false;
  }
}

std::string RecordedOp::describe() const {
  switch (kind) {
    case Kind::Create:
      return str_cat("create ", name);
    case Kind::Mkdir:
      return str_cat("mkdir ", name);
    case Kind::Write:
      return str_cat("write node ", node, " at ", offset, " (", uint64_t{bytes.size()}, " bytes)");
    case Kind::Truncate:
      return str_cat("truncate node ", node, " to ", offset);
    case Kind::Sync:
      return str_cat("sync node ", node);
    case Kind::SyncStart:
      return str_cat("start flush ", flush, " of node ", node);
    case Kind::SyncDone:
      return str_cat("end flush ", flush, " of node ", node);
    case Kind::SyncDir:
      return str_cat("sync directory node ", node);
    case Kind::Rename:
      return str_cat("rename ", name, " -> ", to_name);
    case Kind::Remove:
      return str_cat("remove ", name);
    case Kind::Rmdir:
      return str_cat("rmdir ", name);
  }
  return "?";
}

// A flush the target runs in the background; its completion is recorded when it is seen.
class PowerCutFileSystem::RecordedFlush final : public FlushInFlight {
 public:
  // done is a copy of the matching SyncStart entry with its kind switched, so it carries the same
  // node and flush number.
  RecordedFlush(PowerCutFileSystem& fs, std::unique_ptr<FlushInFlight> inner, RecordedOp done)
      : fs_(fs), inner_(std::move(inner)), done_(std::move(done)) {}

  bool done() override { return inner_->done(); }
  // The completion is logged once, on the first successful wait; a failed wait logs nothing.
  // record takes the owner's mutex, so wait must not be called while that mutex is held.
  Status wait() override {
    Status st = inner_->wait();
    if (st.is_ok() && !recorded_) {
      recorded_ = true;
      fs_.record(done_);
    }
    return st;
  }
  bool in_background() const override { return inner_->in_background(); }

 private:
  PowerCutFileSystem& fs_;
  std::unique_ptr<FlushInFlight> inner_;
  RecordedOp done_;
  bool recorded_ = false;
};

// Trailing slashes are trimmed so that relative_parts can test for the separator right after the
// root; "/" itself is kept as it is.
PowerCutFileSystem::PowerCutFileSystem(FileSystem& target, std::string root)
    : FileSystemWrapper(target), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // Node 0 stands for the root directory; every shadow lookup starts there.
  nodes_.push_back(LiveNode{true, {}});
}

size_t PowerCutFileSystem::ops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

std::vector<RecordedOp> PowerCutFileSystem::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void PowerCutFileSystem::forget_dir_flushes(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  forget_dir_flushes_ = on;
}

void PowerCutFileSystem::forget_flushes_of(std::string suffix) {
  std::lock_guard<std::mutex> lock(mu_);
  forget_suffix_ = std::move(suffix);
}

void PowerCutFileSystem::record(RecordedOp op) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(std::move(op));
}

// Ids are indices into nodes_ and are never reused, even after the entry naming them is erased.
uint32_t PowerCutFileSystem::new_node(bool dir) {
  nodes_.push_back(LiveNode{dir, {}});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// Resolves every component except the last through the shadow tree. It fails when a parent is
// unknown or is a file, and the last name need not exist yet.
bool PowerCutFileSystem::place_of(const std::string& path, Place& out) const {
  std::vector<std::string> parts;
  if (!relative_parts(root_, path, parts) || parts.empty()) return false;
  uint32_t dir = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = nodes_[dir].entries.find(parts[i]);
    if (it == nodes_[dir].entries.end() || !nodes_[it->second].dir) return false;
    dir = it->second;
  }
  out = Place{dir, parts.back()};
  return true;
}

bool PowerCutFileSystem::node_of(const std::string& path, uint32_t& out) const {
  std::vector<std::string> parts;
  if (!relative_parts(root_, path, parts)) return false;
  if (parts.empty()) {
    out = 0;
    return true;
  }
  Place place;
  if (!place_of(path, place)) return false;
  auto it = nodes_[place.dir].entries.find(place.name);
  if (it == nodes_[place.dir].entries.end()) return false;
  out = it->second;
  return true;
}

bool PowerCutFileSystem::open_file(const UniqueFd& fd, OpenFile& out) const {
  auto it = open_.find(fd.get());
  if (it == open_.end()) return false;
  out = it->second;
  return true;
}

RecordedOp PowerCutFileSystem::op_on(Kind kind, uint32_t node, uint64_t offset) {
  RecordedOp op;
  op.kind = kind;
  op.node = node;
  op.offset = offset;
  return op;
}

// Callers already hold mu_. Descriptors that were not opened under the root are ignored, and
// flushes of files marked forget_flushes are dropped so they never become durable in a replay.
void PowerCutFileSystem::record_on_file(const UniqueFd& fd, Kind kind, uint64_t offset,
                                        const void* data, size_t n) {
  OpenFile file;
  if (!open_file(fd, file)) return;
  if ((kind == Kind::Sync || kind == Kind::SyncStart) && file.forget_flushes) return;
  RecordedOp op = op_on(kind, file.node, offset);
  if (data != nullptr) op.bytes.assign(static_cast<const char*>(data), n);
  // Each flush start gets the next number, which pairs it with its later SyncDone in the replay.
  if (kind == Kind::SyncStart) op.flush = flushes_++;
  log_.push_back(std::move(op));
}

// Mkdir gets a fresh directory node; Remove and Rmdir just unlink the name, leaving the old node
// in nodes_.
void PowerCutFileSystem::record_name_change(const std::string& path, Kind kind) {
  Place place;
  if (!place_of(path, place)) return;
  RecordedOp op;
  op.kind = kind;
  op.dir = place.dir;
  op.name = place.name;
  if (kind == Kind::Mkdir) {
    op.node = new_node(true);
    nodes_[place.dir].entries[place.name] = op.node;
  } else {
    nodes_[place.dir].entries.erase(place.name);
  }
  log_.push_back(std::move(op));
}

Result<UniqueFd> PowerCutFileSystem::open(const std::string& path, const OpenOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  Place place;
  // existed is computed before the target call, because an open that creates the file would
  // otherwise make it look pre-existing.
  const bool watched = place_of(path, place);
  const bool existed = watched && nodes_[place.dir].entries.count(place.name) > 0;
  Result<UniqueFd> fd = target().open(path, options);
  if (!fd.is_ok() || !watched) return fd;
  uint32_t node;
  // A name absent from the shadow tree is logged as a Create, even if the target already had the
  // file.
  if (existed) {
    node = nodes_[place.dir].entries.at(place.name);
    if (options.truncate) log_.push_back(op_on(Kind::Truncate, node, 0));
  } else {
    node = new_node(false);
    nodes_[place.dir].entries[place.name] = node;
    RecordedOp op = op_on(Kind::Create, node);
    op.dir = place.dir;
    op.name = place.name;
    log_.push_back(std::move(op));
  }
  // An empty suffix disables forgetting, since every path would otherwise end with it.
  const bool forget = !forget_suffix_.empty() && path.ends_with(forget_suffix_);
  open_[fd->get()] = OpenFile{node, options.access == OpenOptions::Access::Append, forget};
  return fd;
}

Status PowerCutFileSystem::write(const UniqueFd& fd, const void* data, size_t n,
                                 const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenFile file;
  if (!open_file(fd, file)) return target().write(fd, data, n, path);
  // Where the bytes land: the end of the file, or the descriptor's position.
  uint64_t at;
  if (file.append) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return EngineError::io(IoError::from_errno(errno));
    at = static_cast<uint64_t>(st.st_size);
  } else {
    const off_t pos = ::lseek(fd.get(), 0, SEEK_CUR);
    if (pos < 0) return EngineError::io(IoError::from_errno(errno));
    at = static_cast<uint64_t>(pos);
  }
  QM_RETURN_IF_ERROR(target().write(fd, data, n, path));
  record_on_file(fd, Kind::Write, at, data, n);
  return Status::ok();
}

Status PowerCutFileSystem::pwrite(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                                  const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().pwrite(fd, data, n, off, path));
  record_on_file(fd, Kind::Write, off, data, n);
  return Status::ok();
}

Status PowerCutFileSystem::sync(const UniqueFd& fd, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().sync(fd, path));
  record_on_file(fd, Kind::Sync);
  return Status::ok();
}

std::unique_ptr<FlushInFlight> PowerCutFileSystem::start_sync(const UniqueFd& fd,
                                                              const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<FlushInFlight> inner = target().start_sync(fd, path);
  const size_t before = log_.size();
  record_on_file(fd, Kind::SyncStart);
  // Nothing was recorded (unwatched or forgotten descriptor), so the target's flush is returned
  // unwrapped and no SyncDone will follow.
  if (log_.size() == before) return inner;
  RecordedOp done = log_.back();
  done.kind = Kind::SyncDone;
  return std::make_unique<RecordedFlush>(*this, std::move(inner), std::move(done));
}

Status PowerCutFileSystem::truncate(const UniqueFd& fd, uint64_t size, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().truncate(fd, size, path));
  record_on_file(fd, Kind::Truncate, size);
  return Status::ok();
}

Status PowerCutFileSystem::mkdir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().mkdir(path));
  record_name_change(path, Kind::Mkdir);
  return Status::ok();
}

Status PowerCutFileSystem::rmdir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().rmdir(path));
  record_name_change(path, Kind::Rmdir);
  return Status::ok();
}

Status PowerCutFileSystem::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().remove(path));
  record_name_change(path, Kind::Remove);
  return Status::ok();
}

Status PowerCutFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().rename(from, to));
  Place a, b;
  // Moves that leave the root, or whose source name is unknown to the shadow tree, are not logged;
  // an existing entry at the destination is replaced.
  if (!place_of(from, a) || !place_of(to, b)) return Status::ok();
  auto it = nodes_[a.dir].entries.find(a.name);
  if (it == nodes_[a.dir].entries.end()) return Status::ok();
  RecordedOp op = op_on(Kind::Rename, it->second);
  op.dir = a.dir;
  op.name = a.name;
  op.to_dir = b.dir;
  op.to_name = b.name;
  nodes_[a.dir].entries.erase(it);
  nodes_[b.dir].entries[b.name] = op.node;
  log_.push_back(op);
  return Status::ok();
}

Status PowerCutFileSystem::sync_dir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  QM_RETURN_IF_ERROR(target().sync_dir(path));
  uint32_t node;
  // node_of accepts the root itself as node 0.
  if (!forget_dir_flushes_ && node_of(path, node)) log_.push_back(op_on(Kind::SyncDir, node));
  return Status::ok();
}

PowerCutReplay::PowerCutReplay(const std::vector<RecordedOp>& log, CutRule rule)
    : log_(log), rule_(rule) {
  Node root;
  root.dir = true;
  nodes_.push_back(root);
}

// Ops are applied at most once and in order, so successive calls can grow the cut point step by
// step.
void PowerCutReplay::advance_to(size_t n) {
  n = std::min(n, log_.size());
  for (; applied_ < n; ++applied_) apply(log_[applied_]);
}

// Under any rule other than Strict, a completed flush also makes every directory's current names
// durable; under Strict only SyncDir does that.
void PowerCutReplay::flushed() {
  if (rule_ == CutRule::Strict) return;
  for (Node& node : nodes_) {
    if (node.dir) node.durable_entries = node.entries;
  }
}

void PowerCutReplay::apply(const RecordedOp& op) {
  // Grows nodes_ on demand, so an op may refer to a node id before the op that created it has been
  // seen.
  auto node = [&](uint32_t id) -> Node& {
    if (id >= nodes_.size()) nodes_.resize(id + 1);
    return nodes_[id];
  };
  switch (op.kind) {
    case Kind::Create:
    case Kind::Mkdir:
      node(op.node).dir = op.kind == Kind::Mkdir;
      node(op.dir).entries[op.name] = op.node;
      return;
    case Kind::Write: {
      std::string& data = node(op.node).data;
      // Writes past the end pad with zero bytes first. Example: data "abc" plus "XY" at offset 5
      // becomes "abc\0\0XY".
      if (data.size() < op.offset + op.bytes.size()) data.resize(op.offset + op.bytes.size());
      data.replace(op.offset, op.bytes.size(), op.bytes);
      return;
    }
    case Kind::Truncate:
      node(op.node).data.resize(op.offset);
      return;
    case Kind::Sync:
      node(op.node).durable = node(op.node).data;
      flushed();
      return;
    case Kind::SyncStart:
      // The contents at flush start are snapshotted; a later SyncDone makes that snapshot, not the
      // contents current at completion, durable.
      started_[op.flush] = node(op.node).data;
      return;
    case Kind::SyncDone: {
      auto it = started_.find(op.flush);
      if (it != started_.end()) {
        node(op.node).durable = std::move(it->second);
        started_.erase(it);
      }
      flushed();
      return;
    }
    case Kind::SyncDir:
      node(op.node).durable_entries = node(op.node).entries;
      flushed();
      return;
    case Kind::Rename:
      node(op.dir).entries.erase(op.name);
      node(op.to_dir).entries[op.to_name] = op.node;
      return;
    case Kind::Remove:
    case Kind::Rmdir:
      node(op.dir).entries.erase(op.name);
      return;
  }
}

// Only names in durable_entries are created, so a file that was created but whose directory was
// never made durable does not appear.
void PowerCutReplay::materialize(const std::string& out, std::mt19937_64& rng) const {
  build(nodes_[0], out, rng);
}

void PowerCutReplay::build(const Node& dir, const std::string& out, std::mt19937_64& rng) const {
  for (const auto& [name, id] : dir.durable_entries) {
    const Node& node = nodes_[id];
    const std::string path = out + "/" + name;
    if (node.dir) {
      if (::mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + path);
      build(node, path, rng);
      continue;
    }
    std::string bytes = node.durable;
    // Torn keeps a random prefix of the unflushed tail. Example: durable 4 bytes and current 10
    // give extra 6; if kept is 3, the file gets 7 bytes.
    if (rule_ == CutRule::Torn && node.data.size() > bytes.size()) {
      const uint64_t extra = node.data.size() - bytes.size();
      const uint64_t kept = std::uniform_int_distribution<uint64_t>(0, extra)(rng);
      bytes.append(node.data, bytes.size(), static_cast<size_t>(kept));
    }
    write_whole(path, bytes);
  }
}

namespace {

// Uses the POSIX file system but turns every flush into an immediate success without touching the
// disk.
class NoFlushFileSystem final : public FileSystemWrapper {
 public:
  NoFlushFileSystem() : FileSystemWrapper(posix_file_system()) {}
  Status sync(const UniqueFd&, const std::string&) override { return Status::ok(); }
  std::unique_ptr<FlushInFlight> start_sync(const UniqueFd&, const std::string&) override {
    return std::make_unique<CompletedFlush>(Status::ok());
  }
  Status sync_dir(const std::string&) override { return Status::ok(); }
};

}  // namespace

FileSystem& no_flush_file_system() {
  // Allocated once and never destroyed, so the reference stays valid for the rest of the process.
  static NoFlushFileSystem* const fs = new NoFlushFileSystem();
  return *fs;
}

// Keys are paths relative to root; only regular files are listed, so empty directories do not show
// up.
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[std::filesystem::relative(e.path(), root).string()] = std::move(bytes);
  }
  return out;
}

// Replays the whole log it is given, so callers choose the cut point by passing a prefix. The seed
// fixes which torn bytes survive.
std::map<std::string, std::string> files_after_cut(const std::vector<RecordedOp>& log, CutRule rule,
                                                   uint64_t seed) {
  PowerCutReplay replay(log, rule);
  replay.advance_to(log.size());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmr-cut-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, and the result is then used as the output
  // directory.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  std::mt19937_64 rng(seed);
  replay.materialize(tmpl, rng);
  auto files = files_under(tmpl);
  std::filesystem::remove_all(tmpl);
  return files;
}

}  // namespace quellmar::testing
