#include "quellmar/storage/text_store.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "quellmar/core/coding.h"
#include "quellmar/core/file_names.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/core/str_cat.h"
#include "quellmar/core/temp_file.h"
#include "quellmar/core/utf8.h"

namespace quellmar {

namespace {

constexpr uint64_t HEADER = TextStore::RECORD_HEADER;

// How far past the bound the id of a text stored ahead of its pack may lie. Texts are stored before
// their packs' records, so a crash between the two appends, or another handle's write under way,
// leaves texts at the end of the file whose packs the engine does not know of (yet): those of one
// batch, which takes the ids next to the bound.
constexpr uint64_t AHEAD_REACH = uint64_t{1} << 24;

// Which pack ids a record of the file may carry.
class StoredIds {
 public:
  explicit StoredIds(PackId bound) : bound_(bound) {}
  // Handed out by the engine.
  bool handed_out(PackId id) const { return id != 0 && id < bound_; }
  // Not handed out as far as the engine knows, but near enough to be a text stored ahead of its
  // pack. Such records stand only in a run that ends the file, with ascending ids.
  bool ahead(PackId id) const { return id != 0 && id >= bound_ && id - bound_ < AHEAD_REACH; }
  bool possible(PackId id) const { return handed_out(id) || ahead(id); }

 private:
  PackId bound_;
};

struct LoadedTexts {
  std::unordered_map<PackId, std::string> texts;
  // Where a torn final record starts, when the file ends in one.
  std::optional<uint64_t> tail;
  // Whether the reading leaves bytes other than a torn final record unexplained (damage); then
  // `records` holds [start, end) of every record that was read, in file order.
  bool damaged = false;
  std::vector<std::pair<uint64_t, uint64_t>> records;
  // The highest id that a whole record of the file names, read or not, among the ids the store
  // may hold (0 when none).
  PackId highest_named = 0;
};

// The end of the record at `off` of a file of `size` bytes, or nullopt when it runs past the end.
std::optional<uint64_t> record_end(const uint8_t* p, uint64_t size, uint64_t off) {
  if (off + HEADER > size) return std::nullopt;
  const uint64_t end = off + HEADER + decode_u32(p + off + 8);
  if (end > size) return std::nullopt;
  return end;
}

std::string_view text_of(std::string_view bytes, uint64_t off, uint64_t end) {
  return bytes.substr(static_cast<size_t>(off + HEADER), static_cast<size_t>(end - off - HEADER));
}

// The bytes of a damaged file, with what every offset of it reads as.
class DamagedFile {
 public:
  DamagedFile(std::string_view bytes, const StoredIds& ids);

  // Where the walk of whole records from offset 0 stops, and the records it passes.
  uint64_t stop() const { return stop_; }
  const std::vector<uint64_t>& walk() const { return walk_; }
  // Whether the bytes from `off` to the end of the file may be a torn final record: the start of
  // one that a crash cut short (it runs past the end, and its id, or as much of it as there is,
  // is one the store may hold), or bytes that a crash left zeroed.
  bool looks_torn(uint64_t off) const;
  // Whether they may be what a crash left at the end of the file: a torn final record, maybe
  // behind texts stored ahead of their packs (ids ascending past the bound).
  bool left_by_a_crash(uint64_t off) const { return looks_torn(off) || ahead_then_torn(off); }
  // Whether a text stored ahead of its pack starts at `off`, in a run that a torn final record
  // ends: read as a run that ends the file is, its records whole.
  bool ahead_then_torn(uint64_t off) const {
    return off < size_ && (st_[off] & AHEAD_THEN_TORN) != 0;
  }
  // Whether the header at `off` names a pack the engine handed out: the mark of a record's start.
  bool names_a_pack(uint64_t off) const {
    return off + 8 <= size_ && ids_.handed_out(decode_u64(p_ + off));
  }
  // Whether whole records walk from `at` to the end of the file (or to a torn final record), or
  // `at` is the end: where records behind damage may resume.
  bool resumes_at(uint64_t at) const {
    if (at == size_) return true;
    const uint8_t s = st_[at];
    return (s & WHOLE) != 0 && (s & WALK_END) != BROKEN;
  }
  bool whole(uint64_t off) const { return off < size_ && (st_[off] & WHOLE) != 0; }
  // Whether whole records walk from `off` exactly to the end of the file.
  bool ends_walk(uint64_t off) const { return whole(off) && (st_[off] & WALK_END) == AT_THE_END; }
  std::optional<uint64_t> resumption(uint64_t d) const;

 private:
  // What the bytes from one offset read as.
  enum : uint8_t {
    // How the walk of the records from the offset ends (the low two bits):
    BROKEN = 0,      // on a record that is not whole (below)
    AT_THE_END = 1,  // at the end of the file exactly
    TORN_LATER = 2,  // on a torn final record (looks_torn), after whole ones
    TORN_HERE = 3,   // the record at the offset runs past the end already
    WALK_END = 3,
    // The record at the offset is whole: it fits, its text is valid UTF-8 (as every stored text
    // is), and its id is one the store may hold there.
    WHOLE = 4,
    // ... and its id lies ahead of the bound.
    AHEAD = 8,
    // The record at the offset fits, with a valid text and an id ahead of the bound, and the
    // records behind it too, with ascending ids, up to a torn final record.
    AHEAD_THEN_TORN = 16,
  };

  const uint8_t* p_;
  uint64_t size_;
  const StoredIds& ids_;
  // Where the zero bytes that end the file begin (the end, when its last byte is not zero).
  uint64_t zeros_from_;
  std::vector<uint8_t> st_;
  std::vector<uint64_t> walk_;
  uint64_t stop_ = 0;
};

// The state of every offset is worked out from the end backwards, each offset from the one its
// record leads to. Texts are checked in constant time each: a ring holds, for the next few
// offsets, how far valid UTF-8 runs from there, and a text [a, e) is valid when that run from a
// reaches e and e starts a character (or ends the run).
DamagedFile::DamagedFile(std::string_view bytes, const StoredIds& ids)
    : p_(reinterpret_cast<const uint8_t*>(bytes.data())),
      size_(bytes.size()),
      ids_(ids),
      zeros_from_(bytes.size()) {
  while (zeros_from_ > 0 && p_[zeros_from_ - 1] == 0) --zeros_from_;
  st_.assign(static_cast<size_t>(size_) + 1, BROKEN);
  st_[size_] = AT_THE_END;
  constexpr size_t RING = 16;
  static_assert(RING > HEADER);
  uint64_t valid_to[RING];
  valid_to[size_ % RING] = size_;
  for (uint64_t off = size_; off-- > 0;) {
    const size_t len = utf8_char_length(p_ + off, static_cast<size_t>(size_ - off));
    valid_to[off % RING] = len == 0 ? off : valid_to[(off + len) % RING];
    const std::optional<uint64_t> end = record_end(p_, size_, off);
    if (!end) {
      st_[off] = TORN_HERE;
      continue;
    }
    const uint64_t run = valid_to[(off + HEADER) % RING];
    if (*end > run || (*end < run && (p_[*end] & 0xC0) == 0x80)) continue;  // invalid text
    const uint8_t next = st_[*end];
    const bool torn_next = *end < size_ && looks_torn(*end);
    const PackId id = decode_u64(p_ + off);
    if (ids_.ahead(id) &&
        (torn_next || ((next & AHEAD_THEN_TORN) != 0 && decode_u64(p_ + *end) > id))) {
      st_[off] = AHEAD_THEN_TORN;
      continue;
    }
    uint8_t whole = WHOLE;
    if (!ids_.handed_out(id)) {
      const bool run_goes_on = *end == size_ || ((next & AHEAD) != 0 && decode_u64(p_ + *end) > id);
      if (!ids_.ahead(id) || !run_goes_on) continue;
      whole |= AHEAD;
    }
    // A record that runs past the end of the file but does not look torn ends the walk as damage.
    const uint8_t walk = torn_next                        ? TORN_LATER
                         : (next & WALK_END) == TORN_HERE ? BROKEN
                                                          : next & WALK_END;
    st_[off] = whole | walk;
  }
  while (stop_ < size_ && (st_[stop_] & WHOLE) != 0) {
    walk_.push_back(stop_);
    stop_ = *record_end(p_, size_, stop_);
  }
}

bool DamagedFile::looks_torn(uint64_t off) const {
  if (off >= zeros_from_) return true;
  if (record_end(p_, size_, off)) return false;
  uint64_t id = 0;
  for (uint64_t i = std::min<uint64_t>(8, size_ - off); i-- > 0;) id = id << 8 | p_[off + i];
  return ids_.possible(id);
}

// Whether a stored length reads as `len` with at most one of its bytes damaged (or none): the
// mark of a length that a flipped bit, or one changed or zeroed byte, damaged.
bool one_byte_off(uint32_t stored, uint64_t len) {
  if (len > UINT32_MAX) return false;
  const uint32_t x = stored ^ static_cast<uint32_t>(len);
  return (x & 0xFF ? 1 : 0) + (x & 0xFF00 ? 1 : 0) + (x & 0xFF0000 ? 1 : 0) +
             (x & 0xFF000000 ? 1 : 0) <=
         1;
}

// Where the records behind a damaged record at `d` resume, taking the damaged record to end there
// (its length, the only field that says where it ends, is what the damage changed), or nullopt
// when there is no such place. The damaged record must be able to end there: as a record whose
// id names a pack and whose text runs there in valid UTF-8, or as one whose stored length points
// there (then its text or its id is what is damaged). The first of these places where the stored
// length points with one byte damaged (a flipped bit, a changed or zeroed byte) is the one; else
// where it points exactly; else the earliest, which explains the most bytes.
std::optional<uint64_t> DamagedFile::resumption(uint64_t d) const {
  if (d + HEADER > size_) return std::nullopt;
  const uint32_t stored = decode_u32(p_ + d + 8);
  const uint64_t exact = d + HEADER + stored;
  const bool named = names_a_pack(d);
  uint64_t text_end = d + HEADER;  // where valid UTF-8 from the text's start ends
  if (named) {
    while (text_end < size_) {
      const size_t len = utf8_char_length(p_ + text_end, static_cast<size_t>(size_ - text_end));
      if (len == 0) break;
      text_end += len;
    }
  }
  std::optional<uint64_t> earliest;
  bool exact_resumes = false;
  for (uint64_t q = d + HEADER; q <= size_ && (q <= text_end || q <= exact); ++q) {
    if (!resumes_at(q)) continue;
    if (q == exact) exact_resumes = true;
    const bool text_ends = q < text_end ? (p_[q] & 0xC0) != 0x80 : q == text_end;
    if (!named || !text_ends) continue;
    if (one_byte_off(stored, q - d - HEADER)) return q;
    if (!earliest) earliest = q;
  }
  if (exact_resumes) return exact;
  return earliest;
}

// Reads a file whose walk of whole records (each found by the length of the one before it) does
// not end exactly at the end of the file. Lengths have no redundancy, so where the walk breaks,
// the records behind the break are found by their own bytes; what tells records from other bytes
// is what every stored record has: an id that the store handed out (below `ids`' bound, or in the
// run of texts stored ahead of their packs at the end of the file) and a valid UTF-8 text.
//
// The readings weighed, each keeping the walk's records up to some point, every byte of them:
// - The walk as it is, the bytes behind it what a crash leaves (a torn final record, maybe behind
//   texts stored ahead of their packs, which are read), the torn record cut off by the next
//   append: when they may be that (left_by_a_crash), and no whole records that start inside the
//   walk's last record or behind it walk to the end of the file (they would end with those
//   bytes).
// - The walk's records, then one damaged record where the walk broke, then the records behind it
//   from where they resume (resumption): a length that damage made too large, or a record whose
//   id or text is what is damaged.
// - The walk's records but the last, that one damaged, then the records from where they resume:
//   a length that damage made too small (the walk went on inside its text and broke there), or
//   large enough to take in records behind it as text. Only when where the walk broke does not
//   name a pack: a header that names one is a record's start, so the record before it ended
//   there as its length says.
// The reading chosen explains the most bytes with records; a tie goes to the one listed first.
// So an intact record is never given up for bytes inside it that happen to walk to the end of the
// file, and no byte is read as part of a record that the writer did not write there. When no
// reading fits, the records resume from the first offset from which they walk to the end (the
// gap between is the damage), and where there is none, the bytes behind the walk are a torn final
// record.
LoadedTexts read_damaged(std::string_view bytes, const StoredIds& ids) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t size = bytes.size();
  const DamagedFile file(bytes, ids);
  const std::vector<uint64_t>& walk = file.walk();
  const uint64_t stop = file.stop();
  LoadedTexts out;
  auto take = [&](uint64_t off, uint64_t end) {
    out.texts.insert_or_assign(decode_u64(p + off), std::string(text_of(bytes, off, end)));
    out.records.emplace_back(off, end);
  };
  if (stop == size) {  // nothing to weigh: every record is whole
    for (uint64_t off : walk) take(off, *record_end(p, size, off));
    return out;
  }
  struct Reading {
    size_t keep;                   // how many of the walk's records are read
    std::optional<uint64_t> from;  // where the records behind a damaged one resume
    uint64_t explained;            // bytes of the records read
  };
  std::optional<Reading> best;
  auto weigh = [&](const Reading& r) {
    if (!best || r.explained > best->explained) best = r;
  };
  // Bytes behind `stop` are no torn record when they end records that walk to the end of the file
  // from inside the last record of the walk, or behind it: that record's length took them in.
  bool whole_behind = false;
  for (uint64_t q = walk.empty() ? 1 : walk.back() + 1; q < size && !whole_behind; ++q) {
    whole_behind = file.ends_walk(q);
  }
  if (file.left_by_a_crash(stop) && !whole_behind) {
    weigh({walk.size(), std::nullopt, stop});
  }
  if (std::optional<uint64_t> from = file.resumption(stop)) {
    weigh({walk.size(), from, stop + (size - *from)});
  }
  if (!walk.empty() && !file.names_a_pack(stop)) {
    if (std::optional<uint64_t> from = file.resumption(walk.back())) {
      weigh({walk.size() - 1, from, walk.back() + (size - *from)});
    }
  }
  if (!best) {
    best = Reading{walk.size(), std::nullopt, stop};
    for (uint64_t q = stop + 1; q < size && !best->from; ++q) {
      if (file.resumes_at(q)) best->from = q;
    }
  }
  for (size_t i = 0; i < best->keep; ++i) take(walk[i], *record_end(p, size, walk[i]));
  uint64_t off = best->from.value_or(stop);
  if (best->from) {
    out.damaged = true;
    for (; file.whole(off); off = *record_end(p, size, off)) take(off, *record_end(p, size, off));
  } else {
    // Only the torn final record is the tail: texts stored ahead of their packs in front of it
    // are read, as when they end the file.
    for (; file.ahead_then_torn(off); off = *record_end(p, size, off)) {
      take(off, *record_end(p, size, off));
    }
  }
  if (off < size) out.tail = off;
  return out;
}

// Reads the records of `bytes` (the file from its start), with `bound` the end of the pack ids
// handed out: each record is found by the length of the one before it. When that walk does not
// end exactly at the end of the file, meets an invalid text or an id the store cannot hold there,
// read_damaged takes over. A walk that ends exactly at the end is taken as it is, whatever the
// texts hold: a text may hold bytes shaped like records, and a length damaged to end exactly where
// a later record starts (taking in the records between as text) looks the same. Cost: that walk,
// for a file that reads cleanly (every load of a healthy file); otherwise one more pass over
// every byte and a byte of memory per byte of the file.
LoadedTexts parse_texts(std::string_view bytes, PackId bound) {
  const StoredIds ids(bound);
  LoadedTexts out;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t size = bytes.size();
  uint64_t off = 0;
  bool clean = true;
  std::optional<PackId> ahead;  // the last id of the run ahead of the bound, once it began
  for (std::optional<uint64_t> end; (end = record_end(p, size, off)); off = *end) {
    const PackId id = decode_u64(p + off);
    if (ids.possible(id)) out.highest_named = std::max(out.highest_named, id);
    bool fits = ids.handed_out(id) && !ahead;
    if (ids.ahead(id) && (!ahead || id > *ahead)) fits = true;
    if (ids.ahead(id) || ahead) ahead = id;
    const std::string_view text = text_of(bytes, off, *end);
    if (fits && is_valid_utf8(text)) {
      out.texts.insert_or_assign(id, std::string(text));
    } else {
      clean = false;
    }
  }
  if (clean && off == size) return out;
  LoadedTexts read = read_damaged(bytes, ids);
  read.highest_named = out.highest_named;
  for (const auto& [id, text] : read.texts) read.highest_named = std::max(read.highest_named, id);
  return read;
}

}  // namespace

Result<TextStore> TextStore::open(const std::string& dir, PackId id_bound) {
  TextStore store = unread(dir, id_bound);
  QM_RETURN_IF_ERROR(store.reload());
  return store;
}

TextStore TextStore::unread(const std::string& dir, PackId id_bound) {
  return TextStore(dir, join_path(dir, TEXT_STORE_FILE), id_bound);
}

void TextStore::raise_id_bound(std::span<const std::pair<PackId, std::string>> texts) {
  for (const auto& [id, text] : texts) {
    if (id >= id_bound_ && id != UINT64_MAX) id_bound_ = id + 1;
  }
}

Status TextStore::reload() {
  clean_file_.reset();
  Result<UniqueFd> fd = open_read(path_);
  if (!fd.is_ok() && fd.error().code() == EngineError::Code::Io &&
      fd.error().io_error().is_not_found()) {
    texts_.clear();
    tail_.readable_end.reset();
    damaged_ = false;
    highest_named_ = 0;
    return Status::ok();
  }
  if (!fd.is_ok()) return std::move(fd).error();
  QM_ASSIGN_OR_RETURN(const uint64_t size, fd_size(*fd));
  std::string bytes(static_cast<size_t>(size), '\0');
  QM_RETURN_IF_ERROR(pread_exact(*fd, bytes.data(), bytes.size(), 0));
  read_bound_ = id_bound_;
  LoadedTexts loaded = parse_texts(bytes, read_bound_);
  if (!loaded.tail && !loaded.damaged) {
    if (Result<FileIdentity> id = fd_identity(*fd); id.is_ok()) {
      clean_file_ = *id;
      clean_end_ = size;
    }
  }
  // A torn final record stays, and so does damage: the next append cuts what still does not read
  // then, or writes the file afresh (repair_tail).
  tail_.readable_end = loaded.tail;
  damaged_ = loaded.damaged;
  highest_named_ = loaded.highest_named;
  texts_ = std::move(loaded.texts);
  return Status::ok();
}

Result<std::optional<TextStore::Appended>> TextStore::read_appended(PackId id_bound) const {
  using None = std::optional<Appended>;
  // Under `id_bound` every record read so far names a handed-out id: a load of the whole file
  // with that bound reads them as they were read, and reads what follows as this reads it alone.
  if (!clean_file_ || highest_named_ >= id_bound) return None();
  Result<UniqueFd> fd = open_read(path_);
  if (!fd.is_ok() && fd.error().code() == EngineError::Code::Io &&
      fd.error().io_error().is_not_found()) {
    return None();
  }
  if (!fd.is_ok()) return std::move(fd).error();
  QM_ASSIGN_OR_RETURN(const FileIdentity id, fd_identity(*fd));
  QM_ASSIGN_OR_RETURN(const uint64_t size, fd_size(*fd));
  if (id != *clean_file_ || size < clean_end_) return None();
  std::string bytes(static_cast<size_t>(size - clean_end_), '\0');
  QM_RETURN_IF_ERROR(pread_exact(*fd, bytes.data(), bytes.size(), clean_end_));
  LoadedTexts loaded = parse_texts(bytes, id_bound);
  if (loaded.tail || loaded.damaged) return None();
  return None(Appended{std::move(loaded.texts), size, id_bound, loaded.highest_named});
}

void TextStore::take_appended(Appended appended) {
  publish(std::move(appended.texts));
  clean_end_ = appended.end;
  id_bound_ = std::max(id_bound_, appended.id_bound);
  read_bound_ = std::max(read_bound_, appended.id_bound);
  highest_named_ = std::max(highest_named_, appended.highest_named);
}

Status TextStore::repair_tail() {
  // The bytes of a failed append go first, whatever they read as.
  QM_RETURN_IF_ERROR(cut_failed_append(path_, tail_));
  if (!tail_.readable_end && !damaged_) return Status::ok();
  // Then what the last read found: the whole file is read again, as the next load reads it (it
  // may have changed since, and where damage was found, the reading of the records behind it is
  // chosen over the whole file: a walk from the tail alone could choose otherwise), with the ids
  // the last read took as handed out (this handle has appended nothing since, or the repair
  // would be done), so that the texts it showed are the ones kept. A torn final
  // record is cut off, kept in a file of its own. Damage is repaired by writing the file afresh
  // with just the records that read: records appended behind damage could otherwise change how
  // the next load reads past it (a damaged length that runs past the end now may end inside
  // them later), while a file that walks cleanly stays so. The damaged file is kept whole first,
  // under "text_store.bin.cut-0" (cut_file_name), and the new one is written and flushed under a
  // temporary name of this handle's own and renamed over it (replace_preserving), so a crash
  // leaves the old file or the new one. A failure leaves the file and the damage noted, and the
  // next append tries again. Nothing is cut or written after a failed read.
  std::string bytes;
  QM_ASSIGN_OR_RETURN(const bool present, read_file_if_present(path_, bytes));
  if (present) {
    const LoadedTexts loaded = parse_texts(bytes, read_bound_);
    if (loaded.damaged) {
      std::string fresh;
      for (const auto& [start, end] : loaded.records) {
        fresh.append(bytes, static_cast<size_t>(start), static_cast<size_t>(end - start));
      }
      QM_RETURN_IF_ERROR(replace_preserving(dir_, TEXT_STORE_FILE,
                                            [&](const UniqueFd& fd, const std::string& tmp) {
                                              return write_all(fd, fresh.data(), fresh.size(), tmp);
                                            }));
    } else if (loaded.tail) {
      QM_RETURN_IF_ERROR(cut_preserving(path_, *loaded.tail).status());
    }
  }
  tail_.readable_end.reset();
  damaged_ = false;
  return Status::ok();
}

namespace {

// The file's records of the texts, one after the other.
Result<std::string> encode_texts(std::span<const std::pair<PackId, std::string>> texts) {
  uint64_t total = 0;
  for (const auto& [id, text] : texts) {
    if (text.size() > UINT32_MAX) {
      return EngineError::io(IoError::invalid_input(str_cat(
          "text of pack ", id, " is ", uint64_t{text.size()}, " bytes, over the 4 GiB limit")));
    }
    total += TextStore::RECORD_HEADER + text.size();
  }
  std::string buf;
  buf.reserve(total);
  for (const auto& [id, text] : texts) {
    put_u64(buf, id);
    put_u32(buf, static_cast<uint32_t>(text.size()));
    buf.append(text);
  }
  return buf;
}

}  // namespace

Status TextStore::append_batch(std::span<const std::pair<PackId, std::string>> texts) {
  if (texts.empty()) return Status::ok();
  QM_ASSIGN_OR_RETURN(const std::string buf, encode_texts(texts));
  clean_file_.reset();
  raise_id_bound(texts);
  QM_RETURN_IF_ERROR(repair_tail());
  QM_RETURN_IF_ERROR(
      append_durably(path_, buf.data(), buf.size(), /*create=*/true, &tail_.failed_at).status());
  for (const auto& [id, text] : texts) texts_.insert_or_assign(id, text);
  return Status::ok();
}

Result<std::optional<PendingAppend>> TextStore::start_append(
    std::span<const std::pair<PackId, std::string>> texts) {
  if (texts.empty()) return std::optional<PendingAppend>();
  QM_ASSIGN_OR_RETURN(const std::string buf, encode_texts(texts));
  clean_file_.reset();
  raise_id_bound(texts);
  QM_RETURN_IF_ERROR(repair_tail());
  QM_ASSIGN_OR_RETURN(
      PendingAppend pending,
      PendingAppend::start(path_, buf.data(), buf.size(), /*create=*/true, &tail_.failed_at));
  return std::optional<PendingAppend>(std::move(pending));
}

Status TextStore::finish_append(std::optional<PendingAppend>& pending) {
  if (!pending) return Status::ok();
  return pending->finish(&tail_.failed_at).status();
}

TextStore::Staged TextStore::stage(std::vector<std::pair<PackId, std::string>> texts) {
  Staged staged;
  staged.reserve(texts.size());
  for (auto& [id, text] : texts) staged.insert_or_assign(id, std::move(text));
  return staged;
}

void TextStore::publish(Staged staged) {
  // Entries move over as they are; what stays behind is a text for a pack that had one already.
  texts_.merge(staged);
  for (auto& [id, text] : staged) texts_.insert_or_assign(id, std::move(text));
}

const std::string* TextStore::find(PackId pack) const {
  auto it = texts_.find(pack);
  return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace quellmar
