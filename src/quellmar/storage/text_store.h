#pragma once

// text_store.bin: no header; records back to back from offset 0, little-endian:
//   u64 pack id, u32 text length L, L bytes of UTF-8 text.
// A later record of a pack supersedes an earlier one. A record with a damaged length costs that
// record alone: the load finds the records behind it by their bytes, and takes for a record only
// bytes that carry a pack id the engine handed out and a valid UTF-8 text (text_store.cc says
// how). The file only grows, but for the repair of such damage: the first append after it writes
// the file afresh with the records that read, keeping the damaged file whole beside it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "quellmar/core/async_sync.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/core/result.h"
#include "quellmar/core/types.h"

namespace quellmar {

class TextStore {
 public:
  static constexpr uint64_t RECORD_HEADER = 12;

  // Loads every text of the file (an empty store when there is none). `id_bound` is the end of
  // the pack ids handed out (every id the engine gave a pack is below it): where the file is
  // damaged, the records behind the damage are told from other bytes by their ids. The texts of
  // packs past it, stored ahead of their packs' records, load only as a run at the end of the
  // file (a crash between a text and its pack, or another handle's write under way); the engine
  // hands out no id up to highest_id_named().
  static Result<TextStore> open(const std::string& dir, PackId id_bound);
  // The store of `dir` with nothing read yet (reload reads the file).
  static TextStore unread(const std::string& dir, PackId id_bound);

  // Stores the texts durably with one device flush, then puts them in memory; a later text of a
  // pack wins, also within one batch. Texts of 4 GiB or more are refused before anything is
  // written.
  Status append_batch(std::span<const std::pair<PackId, std::string>> texts);

  // append_batch in three steps, so that the caller can work while the device flushes and show
  // the texts only when it is ready: start_append writes them and starts the flush (nothing when
  // there are none), finish_append waits for it (a failed flush is cut back off the file, and
  // what cannot be cut back is cut before the next append), and publish puts them in memory. Until
  // finish_append succeeds, nothing is durable. stage makes the entries ready beforehand (while the
  // flush runs), so that publish only links them in.
  using Staged = std::unordered_map<PackId, std::string>;
  Result<std::optional<PendingAppend>> start_append(
      std::span<const std::pair<PackId, std::string>> texts);
  Status finish_append(std::optional<PendingAppend>& pending);
  static Staged stage(std::vector<std::pair<PackId, std::string>> texts);
  void publish(Staged staged);
  // Room for n texts in memory without a rehash.
  void reserve(size_t n) { texts_.reserve(n); }
  // Reads the file again and replaces the texts in memory. A torn final record (one still being
  // written by another handle, or one a crash cut short) is left as it is: the next append of
  // this handle cuts what still does not read then. Damaged records elsewhere stay too.
  Status reload();
  // The texts appended to the file since the last read, when that read found the file clean to
  // its end (no torn final record, no damage), every id it named is below `id_bound` (the end
  // of the pack ids handed out now), and the file is still the one it read, grown and clean
  // behind that end: what a reload with that bound would add to the texts in memory. None when
  // only a whole reload can tell (the file was written afresh, cut, or reads otherwise). Nothing
  // in memory changes until take_appended.
  struct Appended {
    Staged texts;
    uint64_t end = 0;
    PackId id_bound = 0;
    PackId highest_named = 0;  // of the appended records, as highest_id_named
  };
  Result<std::optional<Appended>> read_appended(PackId id_bound) const;
  // Puts the texts that read_appended found in memory, as the reload would.
  void take_appended(Appended appended);

  const std::string* find(PackId pack) const;
  // Forgets a pack's text in memory (the file keeps it).
  void erase(PackId pack) { texts_.erase(pack); }
  const std::unordered_map<PackId, std::string>& texts() const { return texts_; }
  const std::string& path() const { return path_; }
  // The highest pack id that a whole record of the file named at the last read, whether or not
  // its text loaded (0 for none), among ids below the bound or just past it: the engine never
  // hands it out again, so that a text it passed over never becomes a later pack's.
  PackId highest_id_named() const { return highest_named_; }

 private:
  TextStore(std::string dir, std::string path, PackId id_bound)
      : dir_(std::move(dir)), path_(std::move(path)), id_bound_(id_bound), read_bound_(id_bound) {}
  // The ids of texts this handle stores were handed out.
  void raise_id_bound(std::span<const std::pair<PackId, std::string>> texts);
  // Before an append: cuts off the bytes of a failed append and the torn final record the last
  // read left, or writes the file afresh when it holds damage.
  Status repair_tail();

  std::string dir_;
  std::string path_;
  // The end of the pack ids handed out, as far as this handle knows, and as the last read took
  // it.
  PackId id_bound_;
  PackId read_bound_;
  std::unordered_map<PackId, std::string> texts_;
  PackId highest_named_ = 0;
  // What the next append cuts first: a failed append's bytes, and what the last read found
  // behind the readable records.
  FileTail tail_;
  // Whether the last read found damage (anything but a torn final record that does not read).
  bool damaged_ = false;
  // The file the last read found clean to its end, and that end; none after any other read and
  // after this handle's own appends.
  std::optional<FileIdentity> clean_file_;
  uint64_t clean_end_ = 0;
};

}  // namespace quellmar
