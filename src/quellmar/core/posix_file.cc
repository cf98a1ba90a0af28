/*
 * Each file call of the engine is a free function that builds its request and passes it to the
 * installed file_system(), and the durable operations are built on those. The opens differ only in
 * the OpenOptions given to open_as. The append helpers write, flush the file and, after creating
 * it, its directory, and cut back on failure. repair_tail cuts a noted failed append first, then
 * whatever still does not read, each cut copying the bytes away with preserve_tail before
 * truncating.
 */
#include "quellmar/core/posix_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "quellmar/core/file_names.h"
#include "quellmar/core/str_cat.h"

namespace quellmar {

namespace {

// Packs the four choices into OpenOptions; every open in this file reaches the installed file
// system only through here.
Result<UniqueFd> open_as(const std::string& path, OpenOptions::Access access,
                         OpenOptions::Create create, bool truncate, Links links) {
  OpenOptions options;
  options.access = access;
  options.create = create;
  options.truncate = truncate;
  options.links = links;
  return file_system().open(path, options);
}

// True only for a failed status that is an Io error of OS kind carrying exactly `err`; ok and
// every other error give false.
bool is_errno(const Status& st, int err) {
  return !st.is_ok() && st.error().code() == EngineError::Code::Io &&
         st.error().io_error().kind == IoErrorKind::Os && st.error().io_error().os_code == err;
}

}  // namespace

Status check_path_text(const std::string& path) {
  if (path.find('\0') == std::string::npos) return Status::ok();
  std::string shown;
  // Each NUL becomes the two characters backslash and 0, and every other byte is copied; a path
  // "a", NUL, "b" is shown as a\0b.
  for (char c : path) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
  return EngineError::io(IoError::invalid_input(str_cat("path contains a NUL byte: ", shown)));
}

Result<UniqueFd> open_read(const std::string& path, Links links) {
  return open_as(path, OpenOptions::Access::Read, OpenOptions::Create::Never, false, links);
}

Result<UniqueFd> open_append(const std::string& path, bool create, bool* created) {
  using Create = OpenOptions::Create;
  if (created) *created = false;
  // Without `create`, or with nowhere to report creation, one open does: IfMissing when creating,
  // else Never.
  if (!create || created == nullptr) {
    return open_as(path, OpenOptions::Access::Append, create ? Create::IfMissing : Create::Never,
                   false, Links::Refuse);
  }
  // Whether this open makes the file: an existing file is opened as it is, a missing one is
  // created exclusively; one that another handle creates in between is opened as existing.
  for (int attempt = 0;; ++attempt) {
    // Each round first opens an existing file; only ENOENT moves on to an exclusive create, and
    // EEXIST there means another handle created it in between, so the round repeats. After the
    // ninth round (attempt 8) the EEXIST failure is returned.
    Result<UniqueFd> fd =
        open_as(path, OpenOptions::Access::Append, Create::Never, false, Links::Refuse);
    if (fd.is_ok() || !is_errno(fd.status(), ENOENT)) return fd;
    fd = open_as(path, OpenOptions::Access::Append, Create::Exclusive, false, Links::Refuse);
    if (fd.is_ok()) *created = true;
    if (!is_errno(fd.status(), EEXIST) || attempt == 8) return fd;
  }
}

Result<UniqueFd> open_truncate(const std::string& path, Links links) {
  return open_as(path, OpenOptions::Access::Write, OpenOptions::Create::IfMissing, true, links);
}

Result<UniqueFd> open_create_new(const std::string& path) {
  return open_as(path, OpenOptions::Access::Write, OpenOptions::Create::Exclusive, false,
                 Links::Refuse);
}

Result<UniqueFd> open_write(const std::string& path) {
  return open_as(path, OpenOptions::Access::Write, OpenOptions::Create::Never, false,
                 Links::Refuse);
}

Result<UniqueFd> create_replacing(const std::string& path) {
  // A missing name is not an error; any other failure of the removal is returned and nothing is
  // created.
  if (Status st = remove_file(path); !st.is_ok() && !st.error().io_error().is_not_found()) {
    return std::move(st).error();
  }
  return open_create_new(path);
}

Status write_all(const UniqueFd& fd, const void* data, size_t n, const std::string& path) {
  return file_system().write(fd, data, n, path);
}

Status pwrite_all(const UniqueFd& fd, const void* data, size_t n, uint64_t off,
                  const std::string& path) {
  return file_system().pwrite(fd, data, n, off, path);
}

Status full_sync(const UniqueFd& fd, const std::string& path) {
  return file_system().sync(fd, path);
}

Status truncate_fd(const UniqueFd& fd, uint64_t size, const std::string& path) {
  return file_system().truncate(fd, size, path);
}

Result<uint64_t> fd_size(const UniqueFd& fd) {
  QM_ASSIGN_OR_RETURN(const FileStatus st, file_system().fstat(fd));
  return st.size;
}

Result<FileIdentity> fd_identity(const UniqueFd& fd) {
  QM_ASSIGN_OR_RETURN(const FileStatus st, file_system().fstat(fd));
  return FileIdentity{st.device, st.inode};
}

Result<uint64_t> path_size(const std::string& path) {
  QM_ASSIGN_OR_RETURN(const FileStatus st, path_status(path, Links::Follow));
  return st.size;
}

Result<FileStatus> path_status(const std::string& path, Links links) {
  return file_system().stat(path, links);
}

bool path_exists(const std::string& path) { return path_status(path, Links::Follow).is_ok(); }

bool is_directory(const std::string& path) {
  auto st = path_status(path, Links::Follow);
  return st.is_ok() && st->type == FileStatus::Type::Directory;
}

Result<size_t> pread_some(const UniqueFd& fd, void* buf, size_t n, uint64_t off) {
  return file_system().pread(fd, buf, n, off);
}

Status pread_exact(const UniqueFd& fd, void* buf, size_t n, uint64_t off) {
  QM_ASSIGN_OR_RETURN(size_t got, pread_some(fd, buf, n, off));
  // Relies on pread returning fewer bytes only at the end of the file, so a short count is treated
  // as end of file.
  if (got != n) return EngineError::io(IoError::unexpected_eof());
  return Status::ok();
}

Result<std::string> read_whole_file(const std::string& path) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_read(path));
  QM_ASSIGN_OR_RETURN(uint64_t size, fd_size(fd));
  // Sized by fstat, then trimmed to what the first read got: fstat says 100, the file now holds
  // 70, so got is 70 and the next read at 70 returns 0.
  std::string out(size, '\0');
  QM_ASSIGN_OR_RETURN(size_t got, pread_some(fd, out.data(), out.size(), 0));
  out.resize(got);
  // A file that grew since fstat is read to its current end.
  char more[4096];
  for (;;) {
    QM_ASSIGN_OR_RETURN(size_t n, pread_some(fd, more, sizeof more, out.size()));
    if (n == 0) break;
    out.append(more, n);
  }
  return out;
}

Result<bool> read_file_if_present(const std::string& path, std::string& out) {
  out.clear();
  // The name's own status: a link is present (and refused by the read), even when it dangles.
  if (!path_status(path, Links::Refuse).is_ok()) return false;
  QM_ASSIGN_OR_RETURN(out, read_whole_file(path));
  return true;
}

Status create_dir_all(const std::string& path) {
  // The directory itself first; only a missing parent makes the parents be created, so a failure
  // names what is wrong with the path asked for ("Not a directory" under a file, say). Each
  // directory made is flushed into its parent before the next one goes in it.
  if (path.empty()) return Status::ok();
  Status made = make_dir(path);
  if (made.is_ok()) return sync_dir(dir_of(path));
  if (is_errno(made, ENOENT)) {
    // The last '/' before any trailing slashes: for "a/b/c/" the last non-slash is at 4 and the
    // slash at 3, so the parent is "a/b". A slash at 0 ("/x") gives no parent to create.
    const size_t slash = path.find_last_of('/', path.find_last_not_of('/'));
    if (slash != std::string::npos && slash > 0) {
      QM_RETURN_IF_ERROR(create_dir_all(path.substr(0, slash)));
      made = make_dir(path);
      if (made.is_ok()) return sync_dir(dir_of(path));
      if (is_directory(path)) return Status::ok();
      return made;
    }
  }
  // Covers EEXIST for an existing directory; an existing file or any other failure returns the
  // mkdir error.
  if (is_directory(path)) return Status::ok();
  return made;
}

Status make_dir(const std::string& path) { return file_system().mkdir(path); }

Status remove_dir(const std::string& path) { return file_system().rmdir(path); }

Result<std::vector<std::string>> list_dir(const std::string& path) {
  return file_system().list_dir(path);
}

Status remove_file(const std::string& path) { return file_system().remove(path); }

Status rename_path(const std::string& from, const std::string& to) {
  return file_system().rename(from, to);
}

Status rename_durably(const std::string& from, const std::string& to) {
  QM_RETURN_IF_ERROR(rename_path(from, to));
  const std::string to_dir = dir_of(to);
  // The destination directory is flushed first, the source directory only when its text differs:
  // "d/x" to "e/y" flushes e, then d.
  QM_RETURN_IF_ERROR(sync_dir(to_dir));
  const std::string from_dir = dir_of(from);
  if (from_dir != to_dir) QM_RETURN_IF_ERROR(sync_dir(from_dir));
  return Status::ok();
}

Status sync_dir(const std::string& path) { return file_system().sync_dir(path); }

std::string dir_of(const std::string& path) {
  // Trailing slashes are skipped before the last '/' is searched, and repeated slashes before the
  // name are dropped: "a/b//c" gives "a/b", "/x" and "///" give "/", "x" and "" give ".".
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  const size_t last = path.find_last_not_of('/', slash);
  return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

Result<std::string> real_path(const std::string& path) { return file_system().real_path(path); }

Result<bool> lock_file(const UniqueFd& fd, bool wait) { return file_system().lock(fd, wait); }

void start_writeback(const UniqueFd& fd, uint64_t off, uint64_t n) {
  file_system().start_writeback(fd, off, n);
}

Status BufferedWriter::append(const void* data, size_t n) {
  // Buffered bytes always reach the file before any later bytes: with 8000 buffered and 300 more,
  // the 8000 are written first and the 300 copied in.
  if (len_ + n > CAPACITY) {
    QM_RETURN_IF_ERROR(flush());
  }
  if (n >= CAPACITY) return write_all(fd_, data, n, path_);
  std::memcpy(buf_ + len_, data, n);
  len_ += n;
  return Status::ok();
}

Status BufferedWriter::flush() {
  if (len_ == 0) return Status::ok();
  size_t n = len_;
  // Zeroed before the write, so a failed write leaves an empty buffer and a later flush does not
  // write those bytes again.
  len_ = 0;
  return write_all(fd_, buf_, n, path_);
}

}  // namespace quellmar

namespace quellmar {

namespace {

// Opens for appending, writes through `body`, flushes to stable storage (and the directory, when
// the open created the file); on a failure cuts the file back to its size before the call.
Result<uint64_t> append_with(const std::string& path, bool create,
                             const std::function<Status(const UniqueFd&)>& body,
                             std::optional<uint64_t>* left_behind) {
  bool created = false;
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_append(path, create, &created));
  QM_ASSIGN_OR_RETURN(const uint64_t before, fd_size(fd));
  // The order is fixed: the writes, the file's flush, the directory's flush when this open created
  // the file, then the close; the first failure stops the rest.
  Status st = body(fd);
  if (st.is_ok()) st = full_sync(fd, path);
  if (st.is_ok() && created) st = sync_dir(dir_of(path));
  if (st.is_ok()) st = fd.close();
  if (st.is_ok()) return before;
  // (After a failed close there is no descriptor to cut back through: the bytes stay, noted.)
  const bool undone = fd.valid() && cut_back(fd, before, path).is_ok();
  if (!undone && left_behind) *left_behind = before;
  return std::move(st).error();
}

}  // namespace

Result<uint64_t> append_durably_streamed(const std::string& path, bool create,
                                         const std::function<bool(std::string& buf)>& next,
                                         std::string& buf, std::optional<uint64_t>* left_behind) {
  return append_with(
      path, create,
      [&](const UniqueFd& fd) -> Status {
        for (;;) {
          // Cleared before each call; an empty piece writes nothing, and the piece that comes with
          // false is still written before the loop ends.
          buf.clear();
          const bool more = next(buf);
          if (!buf.empty()) QM_RETURN_IF_ERROR(write_all(fd, buf.data(), buf.size(), path));
          if (!more) return Status::ok();
        }
      },
      left_behind);
}

Result<uint64_t> append_durably(const std::string& path, const void* bytes, size_t n, bool create,
                                std::optional<uint64_t>* left_behind) {
  return append_with(
      path, create, [&](const UniqueFd& fd) { return write_all(fd, bytes, n, path); }, left_behind);
}

Status cut_back(const UniqueFd& fd, uint64_t size, const std::string& path) {
  QM_RETURN_IF_ERROR(truncate_fd(fd, size, path));
  return full_sync(fd, path);
}

Status truncate_durably(const std::string& path, uint64_t size) {
  QM_ASSIGN_OR_RETURN(UniqueFd fd, open_write(path));
  QM_RETURN_IF_ERROR(cut_back(fd, size, path));
  return fd.close();
}

Result<std::string> preserve_tail(const std::string& path, uint64_t from) {
  QM_ASSIGN_OR_RETURN(UniqueFd src, open_read(path));
  QM_ASSIGN_OR_RETURN(const uint64_t size, fd_size(src));
  if (from >= size) return std::string();
  const size_t slash = path.find_last_of('/');
  // "d/f" gives "d"; "/f" has its slash at 0 and max keeps one character, "/"; a bare name gives
  // ".", which is the directory flushed, while the copy's path is joined to an empty directory
  // part.
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string kept;
  UniqueFd out;
  // Tries names n = 0, 1, 2, … until one is created exclusively; a name that exists is skipped,
  // and any other failure ends the call.
  for (unsigned n = 0;; ++n) {
    kept =
        join_path(slash == std::string::npos ? std::string() : dir, cut_file_name(name, from, n));
    auto created = open_create_new(kept);
    if (created.is_ok()) {
      out = std::move(created).value();
      break;
    }
    const EngineError& e = created.error();
    const bool taken = e.code() == EngineError::Code::Io && e.io_error().is_exists();
    if (!taken) return created.error();
  }
  // A copy that fails part way stays behind under its name: it is never read, and the file it
  // was taken from is not cut.
  static constexpr size_t COPY_CHUNK = 1 << 20;
  // At most 1 MiB and no more than the tail: from 10 in a 110-byte file gives a 100-byte buffer
  // and one read.
  std::string buf(static_cast<size_t>(std::min<uint64_t>(COPY_CHUNK, size - from)), '\0');
  for (uint64_t off = from; off < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    QM_ASSIGN_OR_RETURN(const size_t got, pread_some(src, buf.data(), want, off));
    if (got == 0) break;  // the file shrank under the copy: what was read is all there is
    QM_RETURN_IF_ERROR(write_all(out, buf.data(), got, kept));
    off += got;
  }
  // The copy's data first, then its close, then its directory, so its name is durable before the
  // original may be cut.
  QM_RETURN_IF_ERROR(full_sync(out, kept));
  QM_RETURN_IF_ERROR(out.close());
  QM_RETURN_IF_ERROR(sync_dir(dir));
  return kept;
}

Result<std::string> cut_preserving(const std::string& path, uint64_t size) {
  QM_ASSIGN_OR_RETURN(std::string kept, preserve_tail(path, size));
  if (kept.empty()) return kept;
  QM_RETURN_IF_ERROR(truncate_durably(path, size));
  return kept;
}

Status cut_unreadable_tail(const std::string& path, std::optional<uint64_t>& readable_end,
                           const TailWalk& walk) {
  if (!readable_end) return Status::ok();
  uint64_t end = 0;
  uint64_t size = 0;
  {
    QM_ASSIGN_OR_RETURN(UniqueFd fd, open_read(path));
    QM_ASSIGN_OR_RETURN(size, fd_size(fd));
    // A noted end past the current size means the file shrank since that read, so the walk starts
    // over from 0, as with readable_end 500 in a 400-byte file.
    QM_ASSIGN_OR_RETURN(end, walk(fd, *readable_end <= size ? *readable_end : 0, size));
  }
  // When the walk reads to the end nothing is cut, but the note is still cleared.
  if (end < size) QM_RETURN_IF_ERROR(cut_preserving(path, end).status());
  readable_end.reset();
  return Status::ok();
}

Status cut_failed_append(const std::string& path, FileTail& tail) {
  if (!tail.failed_at) return Status::ok();
  QM_RETURN_IF_ERROR(cut_preserving(path, *tail.failed_at).status());
  // What a read noted behind it went with it.
  if (tail.readable_end && *tail.readable_end >= *tail.failed_at) tail.readable_end.reset();
  // Cleared only after the cut succeeded; an earlier failure returns with the note kept for the
  // next repair.
  tail.failed_at.reset();
  return Status::ok();
}

Status repair_tail(const std::string& path, FileTail& tail, const TailWalk& walk) {
  // Failed bytes go first: they must be cut even when they read as records, which the walk alone
  // would keep.
  QM_RETURN_IF_ERROR(cut_failed_append(path, tail));
  return cut_unreadable_tail(path, tail.readable_end, walk);
}

}  // namespace quellmar
