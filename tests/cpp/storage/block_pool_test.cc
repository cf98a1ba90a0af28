#include "quellmar/storage/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "quellmar/core/coding.h"
#include "quellmar/core/file_names.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/core/str_cat.h"
#include "quellmar/storage/segment_format.h"
#include "test_util.h"

namespace quellmar {
namespace {

using testing::expect_same_record;
using testing::read_file;
using testing::sample_record;
using testing::TempDir;
using testing::truncate_file;
using testing::write_file;

class BlockPoolTest : public ::testing::Test {
 protected:
  // The sample record of `id`, under `owner` when a test names one.
  static CellRecord Record(CellId id, std::optional<OwnerId> owner = std::nullopt,
                           size_t value_len = 16) {
    CellRecord r = sample_record(id, 8, value_len);
    if (owner) r.owner = *owner;
    return r;
  }
  BlockPool Open(uint64_t capacity = BlockPool::DEFAULT_CAPACITY) {
    auto pool = BlockPool::open(dir_.path(), capacity);
    EXPECT_TRUE(pool.is_ok()) << pool.error().message();
    return std::move(pool).value();
  }
  void Write(BlockPool& pool, CellId id, std::optional<OwnerId> owner = std::nullopt) {
    QM_ASSERT_OK(pool.append(Record(id, owner)));
  }
  // Reads the cell back and checks every field against what Write() wrote.
  void ExpectCell(const BlockPool& pool, CellId id, std::optional<OwnerId> owner = std::nullopt) {
    auto got = pool.read_cell(id);
    ASSERT_TRUE(got.is_ok()) << got.error().message();
    expect_same_record(*got, Record(id, owner));
  }
  std::string Seg(uint32_t id) { return segment_path(dir_.path(), id); }

  TempDir dir_;
};

TEST_F(BlockPoolTest, OpenCreatesDirectoryAndFirstSegment) {
  const std::string nested = dir_.file("a/b/engine");
  QM_ASSERT_OK_AND_ASSIGN(BlockPool pool, BlockPool::open(nested, 1024));
  ASSERT_EQ(pool.segments().size(), 1u);
  EXPECT_EQ(pool.cell_count(), 0u);
  EXPECT_EQ(read_file(segment_path(nested, 0)).size(), 8u);
  QM_ASSERT_ERROR(CellNotFound, "cell not found: 77", pool.read_cell(77));
}

TEST_F(BlockPoolTest, ReopenFindsEveryRecordAndLaterCopiesWin) {
  {
    BlockPool pool = Open(200);
    for (CellId id = 1; id <= 5; ++id) Write(pool, id);
    Write(pool, 3, /*owner=*/9);  // the same cell again, in a later segment
    std::vector<CellRecord> batch = {Record(6), Record(7), Record(6, 8)};
    QM_ASSERT_OK_AND_ASSIGN(auto ids, pool.append_batch(batch));
    EXPECT_EQ(ids, (std::vector<CellId>{6, 7, 6}));
    EXPECT_GT(pool.segments().size(), 2u);
    ExpectCell(pool, 3, 9);
    ExpectCell(pool, 6, 8);
  }
  BlockPool pool = Open(200);
  EXPECT_EQ(pool.cell_count(), 7u);
  for (CellId id : {1, 2, 4, 5, 7}) ExpectCell(pool, id);
  ExpectCell(pool, 3, 9);
  ExpectCell(pool, 6, 8);

  std::vector<CellRecord> all;
  QM_ASSERT_OK(
      pool.for_each_cell(DecodeParts::SkipValue, [&](const CellRecord& r) { all.push_back(r); }));
  ASSERT_EQ(all.size(), 7u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].cell_id, i + 1);
    EXPECT_TRUE(all[i].value.empty());
  }
  // The one-pass reader sees the same records, placed by ascending cell id.
  std::vector<CellRecord> by_pass(all.size());
  size_t failures = 0;
  pool.read_all(
      DecodeParts::All, [&](size_t i, CellRecord& r) { by_pass[i] = r; },
      [&](size_t, const EngineError&) { ++failures; });
  EXPECT_EQ(failures, 0u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(by_pass[i].cell_id, all[i].cell_id);
    EXPECT_EQ(by_pass[i].owner, all[i].owner);
    EXPECT_EQ(by_pass[i].key, all[i].key);
    EXPECT_EQ(by_pass[i].value, Record(all[i].cell_id).value);
  }

  std::vector<CellId> ids = {7, 1, 42, 3};
  std::vector<CellRecord> some;
  std::vector<Status> st = pool.read_cells(ids, DecodeParts::All, some);
  EXPECT_TRUE(st[0].is_ok() && st[1].is_ok() && st[3].is_ok());
  EXPECT_EQ(some[0].cell_id, 7u);
  EXPECT_EQ(some[3].owner, 9u);
  ASSERT_FALSE(st[2].is_ok());
  EXPECT_EQ(st[2].error().message(), "cell not found: 42");
}

// read_cells and read_encoded_cells fetch runs of nearby records with one file read and serve the
// rest from those bytes; whatever the order of the ids, each record must come back whole and as
// written.
TEST_F(BlockPoolTest, ReadCellsInAnyOrderMatchesSingleReads) {
  // Segments of 8 KiB: the batches below spread over several. Records of 16 floats, runs of
  // them, and values of 12000 floats (over 6 KiB stored) that outgrow the first read.
  BlockPool pool = Open(8 << 10);
  std::vector<CellRecord> written;
  for (CellId id = 1; id <= 60; ++id) {
    const size_t value_len = id % 9 == 0 ? 12000 : 16;
    written.push_back(Record(id, 1 + id % 4, value_len));
  }
  for (size_t start = 0; start < written.size(); start += 12) {
    std::span<const CellRecord> batch(written.data() + start, 12);
    QM_ASSERT_OK(pool.append_batch(batch).status());
  }
  ASSERT_GT(pool.segments().size(), 2u);

  std::vector<CellId> ascending, descending, strided;
  for (CellId id = 1; id <= 60; ++id) ascending.push_back(id);
  descending.assign(ascending.rbegin(), ascending.rend());
  for (CellId id = 1; id <= 60; id += 7) strided.push_back(id);
  const struct {
    const char* name;
    std::vector<CellId> ids;
  } CASES[] = {
      {"ascending", ascending}, {"descending", descending},
      {"strided", strided},     {"repeats and gaps", {5, 5, 6, 99, 7, 8, 8, 1, 0, 9, 10, 60}},
      {"one big record", {18}}, {"last records", {58, 59, 60}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<CellRecord> got;
    std::vector<Status> st = pool.read_cells(c.ids, DecodeParts::All, got);
    ASSERT_EQ(got.size(), c.ids.size());
    std::string bytes = "earlier bytes stay";
    std::vector<size_t> at;
    std::vector<Status> encoded_st = pool.read_encoded_cells(c.ids, bytes, at);
    ASSERT_EQ(at.size(), c.ids.size());
    EXPECT_EQ(bytes.substr(0, 18), "earlier bytes stay");
    for (size_t i = 0; i < c.ids.size(); ++i) {
      const CellId id = c.ids[i];
      if (id == 0 || id > 60) {
        ASSERT_FALSE(st[i].is_ok());
        EXPECT_EQ(st[i].error().message(), str_cat("cell not found: ", id));
        ASSERT_FALSE(encoded_st[i].is_ok());
        EXPECT_EQ(encoded_st[i].error().message(), str_cat("cell not found: ", id));
        continue;
      }
      ASSERT_TRUE(st[i].is_ok()) << id << ": " << st[i].error().message();
      ASSERT_TRUE(encoded_st[i].is_ok()) << id << ": " << encoded_st[i].error().message();
      const uint8_t* record = reinterpret_cast<const uint8_t*>(bytes.data()) + at[i];
      const uint64_t size = 4 + uint64_t{decode_u32(record)};
      ASSERT_LE(at[i] + size, bytes.size());
      CellRecord from_bytes;
      QM_ASSERT_OK(decode_cell_record(record, size, DecodeParts::All, from_bytes, "", 0));
      EXPECT_EQ(from_bytes.cell_id, id);
      EXPECT_EQ(from_bytes.value, got[i].value);
      // What a pack read takes from the bytes alone: the layer and the value, decoded in place.
      const StoredValue value = stored_value(record);
      EXPECT_EQ(value.layer, got[i].layer);
      std::vector<float> decoded(value.len);
      decode_q4_groups(record + value.at, value.len, decoded.data());
      EXPECT_EQ(decoded, got[i].value);
      auto single = pool.read_cell(id);
      ASSERT_TRUE(single.is_ok());
      EXPECT_EQ(got[i].cell_id, id);
      EXPECT_EQ(got[i].owner, written[id - 1].owner);
      EXPECT_EQ(got[i].key, single->key);
      EXPECT_EQ(got[i].value, single->value);
      EXPECT_EQ(got[i].value.size(), written[id - 1].value.size());
      EXPECT_EQ(got[i].created_at_ns, written[id - 1].created_at_ns);
    }
  }
}

// The lookups of the batched reads follow every change of the cell locations: appends past the
// end, with gaps, over an earlier id, far away; compaction; a refresh. Each read is checked
// against the single read, which searches the map itself.
TEST_F(BlockPoolTest, BatchedLookupsFollowEveryChangeOfTheLocations) {
  BlockPool pool = Open(1 << 10);
  std::vector<CellRecord> first;
  for (CellId id = 1; id <= 20; ++id) first.push_back(Record(id));
  QM_ASSERT_OK(pool.append_batch(first));
  auto expect_reads = [&](std::vector<CellId> ids, std::vector<CellId> missing) {
    std::vector<CellRecord> got;
    std::vector<Status> st = pool.read_cells(ids, DecodeParts::All, got);
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      auto single = pool.read_cell(ids[i]);
      const bool gone = std::count(missing.begin(), missing.end(), ids[i]) != 0;
      ASSERT_EQ(st[i].is_ok(), !gone);
      ASSERT_EQ(single.is_ok(), !gone);
      if (gone) continue;
      EXPECT_EQ(got[i].cell_id, ids[i]);
      EXPECT_EQ(got[i].owner, single->owner);
      EXPECT_EQ(got[i].value, single->value);
    }
  };
  expect_reads({1, 7, 20, 21, 0}, {21, 0});
  Write(pool, 21);
  Write(pool, 25);              // a gap of three ids
  Write(pool, 3, /*owner=*/7);  // an id stored again: its later record counts
  expect_reads({21, 22, 24, 25, 3}, {22, 24});

  // Compaction moves the live cells of mostly dead segments and forgets the others.
  QM_ASSERT_OK_AND_ASSIGN(CompactionReport report, pool.compact({2, 3, 21, 25}));
  EXPECT_GT(report.cells_moved, 0u);
  expect_reads({2, 3, 21, 25}, {});

  // A refresh adds what another writer appended.
  {
    BlockPool other = Open(1 << 10);
    Write(other, 26, /*owner=*/9);
  }
  QM_ASSERT_OK(pool.refresh());
  expect_reads({26, 25, 2}, {});

  Write(pool, 5'000'000);  // far past the rest
  expect_reads({5'000'000, 2, 4'999'999}, {4'999'999});
  Write(pool, 27);
  expect_reads({27, 5'000'000, 26}, {});
}

TEST_F(BlockPoolTest, RollsOverOnlyBetweenAppends) {
  BlockPool pool = Open(100);
  Write(pool, 1);  // fill 8 < 100: segment 0
  EXPECT_EQ(pool.segments().size(), 1u);
  Write(pool, 2);  // segment 0 is now past 100: segment 1 is started first
  ASSERT_EQ(pool.segments().size(), 2u);
  EXPECT_EQ(pool.locations().at(2).segment, 1u);

  // A batch goes whole into one segment, even far past the capacity.
  std::vector<CellRecord> batch = {Record(3), Record(4), Record(5)};
  QM_ASSERT_OK(pool.append_batch(batch));
  ASSERT_EQ(pool.segments().size(), 3u);
  for (CellId id : {3, 4, 5}) EXPECT_EQ(pool.locations().at(id).segment, 2u);

  // An empty batch touches nothing, even with the active segment full.
  QM_ASSERT_OK_AND_ASSIGN(auto none, pool.append_batch({}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(pool.segments().size(), 3u);
}

// A roll-over never wraps the segment id and never creates a segment over a file that is
// there: the append fails with Io before anything is written, and every file keeps its bytes.
TEST_F(BlockPoolTest, RollOverNeverReplacesAFile) {
  struct Case {
    const char* name;
    bool last_id;         // the last segment has the largest id; else another writer made the next
    std::string message;  // "{dir}" stands for the directory
  };
  const Case cases[] = {
      {"after the last segment id", true,
       "storage I/O error: no segment id after 4294967295: cannot start a new segment in {dir}"},
      {"over a file another writer created", false, "storage I/O error: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      QM_ASSERT_OK_AND_ASSIGN(BlockPool first, BlockPool::open(dir.path(), 64));
      QM_ASSERT_OK(first.append(Record(1)));  // segment 0 is full
      if (c.last_id) QM_ASSERT_OK(SegmentFile::create(dir.path(), UINT32_MAX));
    }
    QM_ASSERT_OK_AND_ASSIGN(BlockPool pool, BlockPool::open(dir.path(), 64));
    if (c.last_id) {
      QM_ASSERT_OK(pool.append(Record(2)));  // the last segment had room
      EXPECT_EQ(pool.locations().at(2).segment, UINT32_MAX);
    } else {
      write_file(segment_path(dir.path(), 1), read_file(segment_path(dir.path(), 0)));
    }
    std::vector<std::pair<std::string, std::string>> files;
    QM_ASSERT_OK_AND_ASSIGN(std::vector<uint32_t> ids, SegmentFile::list_ids(dir.path()));
    for (uint32_t id : ids) {
      files.emplace_back(segment_path(dir.path(), id), read_file(segment_path(dir.path(), id)));
    }
    std::string message = c.message;
    if (auto at = message.find("{dir}"); at != std::string::npos) {
      message.replace(at, 5, dir.path());
    }
    QM_ASSERT_ERROR(Io, message, pool.append(Record(3)));
    QM_ASSERT_ERROR(Io, message, pool.append_batch(std::vector<CellRecord>{Record(4)}));
    for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(path), bytes) << path;
    EXPECT_FALSE(pool.contains(3));
    ExpectCell(pool, 1);
  }
}

TEST_F(BlockPoolTest, BatchLargerThanOneWritePieceKeepsEveryOffset) {
  BlockPool pool = Open();
  std::vector<CellRecord> batch;
  for (CellId id = 1; id <= 400; ++id)
    batch.push_back(Record(id, std::nullopt, 4096));  // about 1.1 MiB
  QM_ASSERT_OK(pool.append_batch(batch));
  EXPECT_EQ(pool.segments().back().fill, read_file(Seg(0)).size());
  BlockPool again = Open();
  for (CellId id : {1, 200, 257, 400}) {
    QM_ASSERT_OK_AND_ASSIGN(CellRecord r, again.read_cell(id));
    EXPECT_EQ(r.value, Record(id, std::nullopt, 4096).value);
  }
}

// A stray "segment_0.qmr" beside "segment_000000.qmr" names segment 0 a second time: an open
// refuses the directory, naming both files, and a refresh refuses it as well; no file changes.
TEST_F(BlockPoolTest, TwoNamesOfOneSegmentAreRefused) {
  BlockPool pool = Open(100);
  for (CellId id = 1; id <= 3; ++id) Write(pool, id);
  ASSERT_GE(pool.segments().size(), 2u);
  write_file(dir_.file("segment_0.qmr"), read_file(Seg(0)));
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : {std::string("segment_0.qmr"), segment_file_name(0),
                                  segment_file_name(1), segment_file_name(2)}) {
    files.emplace_back(name, read_file(dir_.file(name)));
  }
  const std::string refusal =
      "storage I/O error: two segment files name segment 0: "
      "segment_0.qmr and segment_000000.qmr in " +
      dir_.path();
  QM_ASSERT_ERROR(Io, refusal, BlockPool::open(dir_.path(), 100));
  QM_ASSERT_ERROR(Io, refusal, pool.refresh());
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(dir_.file(name)), bytes) << name;
}

TEST_F(BlockPoolTest, RefreshAddsWhatAnotherWriterAppended) {
  BlockPool pool = Open();
  Write(pool, 1);
  {
    BlockPool other = Open();
    Write(other, 2);
    Write(other, 1, /*owner=*/5);
  }
  EXPECT_FALSE(pool.contains(2));
  QM_ASSERT_OK(pool.refresh());
  ExpectCell(pool, 2);
  ExpectCell(pool, 1);  // an existing location never moves
}

TEST_F(BlockPoolTest, TornTailIsCutSoLaterRecordsStayReadable) {
  {
    BlockPool pool = Open();
    Write(pool, 1);
    Write(pool, 2);
  }
  const std::string whole = read_file(Seg(0));
  const uint64_t first_end = 8 + *Record(1).encoded_size();
  // Cut the second record at several places: inside its length word, its id, its payload.
  for (uint64_t cut : {first_end + 2, first_end + 6, first_end + 40, uint64_t{whole.size() - 1}}) {
    SCOPED_TRACE(cut);
    write_file(Seg(0), whole.substr(0, cut));
    {
      BlockPool pool = Open();
      EXPECT_EQ(pool.cell_count(), 1u);
      Write(pool, 3);
      ExpectCell(pool, 3);
    }
    BlockPool pool = Open();
    EXPECT_EQ(pool.cell_count(), 2u);
    ExpectCell(pool, 1);
    ExpectCell(pool, 3);
  }
}

TEST_F(BlockPoolTest, SegmentWithoutWholeHeaderGetsOneBeforeAnyRecord) {
  {
    BlockPool pool = Open(10);
    Write(pool, 1);
  }
  write_file(Seg(1), "QMR");  // a roll-over that died before its header was flushed
  {
    BlockPool pool = Open(10);
    ASSERT_EQ(pool.segments().size(), 2u);
    EXPECT_EQ(pool.segments().back().fill, 8u);
    Write(pool, 2);  // fill 8 is below the capacity: the repaired segment takes it
    EXPECT_EQ(pool.locations().at(2).segment, 1u);
  }
  EXPECT_EQ(read_file(dir_.file(cut_file_name(segment_file_name(1), 0, 0))), "QMR");
  BlockPool pool = Open();
  ExpectCell(pool, 1);
  ExpectCell(pool, 2);
}

int g_fail_op = -1;
int g_fail_errno = 0;
int FailingHook(FileOp op, const std::string&) {
  return static_cast<int>(op) == g_fail_op ? g_fail_errno : 0;
}

TEST_F(BlockPoolTest, FailedWriteOrFlushLeavesFillAndFileInAgreement) {
  BlockPool pool = Open();
  Write(pool, 1);
  for (FileOp op : {FileOp::Write, FileOp::Sync}) {
    SCOPED_TRACE(static_cast<int>(op));
    g_fail_op = static_cast<int>(op);
    g_fail_errno = EIO;
    set_file_fault_hook(&FailingHook);
    std::vector<CellRecord> batch = {Record(10), Record(11)};
    QM_ASSERT_ERROR(Io, "storage I/O error: Input/output error (os error 5)",
                    pool.append_batch(batch));
    set_file_fault_hook(nullptr);
    EXPECT_FALSE(pool.contains(10));
    EXPECT_EQ(pool.segments().back().fill, read_file(Seg(0)).size());
  }
  Write(pool, 12);
  BlockPool again = Open();
  EXPECT_EQ(again.cell_count(), 2u);
  ExpectCell(again, 12);
}

// A damaged length word of the last record: its counts say where it ends, at the end of the file.
// Bytes appended there could move that place (a write cut short shows no whole record there), so
// the segment is sealed as it is: the next write starts a new segment, and every scan reads the
// damaged record as the open did.
TEST_F(BlockPoolTest, DamagedLastRecordIsSkippedAndSealed) {
  {
    BlockPool pool = Open();
    Write(pool, 1);
    Write(pool, 2);
  }
  std::string bytes = read_file(Seg(0));
  const uint64_t second = 8 + *Record(1).encoded_size();
  bytes[second] = 3;  // body_len 3: no record is that short
  bytes[second + 1] = bytes[second + 2] = bytes[second + 3] = 0;
  write_file(Seg(0), bytes);
  const std::string damaged =
      str_cat("storage I/O error: damaged cell record at offset ", second, " in ", Seg(0));
  {
    BlockPool pool = Open();
    EXPECT_EQ(pool.cell_count(), 2u);
    QM_ASSERT_ERROR(Io, damaged, pool.read_cell(2));
    Write(pool, 3);
    EXPECT_EQ(pool.locations().at(3).segment, 1u);
  }
  BlockPool pool = Open();
  EXPECT_EQ(pool.segments().size(), 2u);
  ExpectCell(pool, 1);
  ExpectCell(pool, 3);
  QM_ASSERT_ERROR(Io, damaged, pool.read_cell(2));
  EXPECT_EQ(read_file(Seg(0)), bytes);
}

// Damage to a segment never costs a stored byte: a torn tail (or a write that never showed its
// records) is cut only after it was kept in a file of its own, anything else stays in place, the
// walk finds its place again behind a damaged record, and every later write survives a reopen.
// Where no place can be found, or where finding it weighed bytes at or behind the place the next
// write would go (a length that runs past the end could end where that write ends, and take it
// in), the segment is sealed. A compaction never deletes a file it could not walk to its end or
// that holds damage.
TEST(BlockPoolRepairTest, DamageNeverCostsAStoredByte) {
  auto encoded = [](CellId id, uint64_t time = 0) {
    CellRecord r = sample_record(id);
    if (time != 0) r.created_at_ns = r.updated_at_ns = time;
    std::string out;
    EXPECT_TRUE(r.encode(out).is_ok());
    return out;
  };
  const std::string r1 = encoded(1), r2 = encoded(2), r3 = encoded(3);
  const std::string header = std::string("QMRS\x01\0\0\0", 8);
  std::string flipped = r2, zeroed = r2, both = r2;
  flipped[3] = '\x7f';
  zeroed.replace(0, 4, 4, '\0');
  both[3] = '\x7f';
  // Neither its scale counts nor its vector lengths tell its length any more.
  both[segment_format::OFF_KEY_SCALES] = '\x09';
  both[segment_format::OFF_KEY_LEN] = '\x55';
  // Cells 2 and 3 stored by one write (one write time), its first length word still zero.
  std::string unshown = encoded(2, 5555) + encoded(3, 5555);
  unshown.replace(0, 4, 4, '\0');
  // Records of 24 and 12 bytes (body_len 20 and 8): cell ids 99 and 98, nothing after the id.
  std::string short20, short8;
  put_u32(short20, 20);
  put_u64(short20, 99);
  short20.append(12, '\xee');
  put_u32(short8, 8);
  put_u64(short8, 98);
  // Damaged records whose counts, length word or vector lengths claim a length that ends where
  // the next write (cell 4) will end: before it, the walk goes on behind them by another length.
  const std::string r4 = encoded(4);
  auto add_u32 = [](std::string& b, size_t at, uint64_t add) {
    uint8_t* p = reinterpret_cast<uint8_t*>(b.data()) + at;
    encode_u32(p, static_cast<uint32_t>(decode_u32(p) + add));
  };
  namespace sf = segment_format;
  std::string counts_claim = r2;
  add_u32(counts_claim, sf::OFF_VALUE_BYTES, r3.size() + r4.size());
  // Neither its counts nor its vector lengths lead anywhere: the next whole record is searched
  // for, its length word only claims the end of the next write.
  std::string word_claim = r2;
  word_claim[sf::OFF_KEY_SCALES + 3] = word_claim[sf::OFF_KEY_LEN + 3] = '\x40';
  add_u32(word_claim, sf::OFF_BODY_LEN, r3.size() + r4.size());
  // Its vector lengths claim 20 bytes per group of 32 more key values; zeros between it and the
  // next record make up the rest of the claim.
  std::string lengths_claim = r2;
  lengths_claim[sf::OFF_KEY_SCALES + 3] = '\x40';
  const size_t groups = (r3.size() + r4.size()) / 20 + 1;
  add_u32(lengths_claim, sf::OFF_KEY_LEN, 32 * groups);
  const std::string zeros(20 * groups - r3.size() - r4.size(), '\0');
  // A pack write cut short (a head counting two layers, one layer) behind the counts claim: its
  // cut would move the end of the file to where the claim then ends after the next write.
  auto pack_record = [](CellId id, LayerIdx layer, uint32_t layers) {
    CellRecord r = sample_record(id);
    r.pack_id = 7;
    r.layer = layer;
    r.view_tag = 0;
    r.aux32 = layers;
    if (layer == HEAD_CELL_LAYER) r.value.clear();
    std::string out;
    EXPECT_TRUE(r.encode(out).is_ok());
    return out;
  };
  const std::string cut_pack = pack_record(5, HEAD_CELL_LAYER, 2) + pack_record(6, 0, 0);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<CellId> readable;  // every whole record the walk reaches
    std::vector<CellId> damaged;   // located, but read as damaged
    bool sealed;                   // the next write goes to a new segment
    size_t cut_files;              // files that keep bytes cut off
  } cases[] = {
      {"flipped high length byte", header + r1 + flipped + r3, {1, 3}, {2}, false, 0},
      {"zeroed length word mid-file", header + r1 + zeroed + r3, {1, 3}, {2}, false, 0},
      // Found again by the next whole record; the damaged one is not located. Its length word runs
      // past the end of the file, as far as the segment could still grow.
      {"length and counts damaged", header + r1 + both + r3, {1, 3}, {}, true, 0},
      {"write not shown", header + r1 + unshown, {1}, {}, false, 1},
      // The counts that the short records' fixed parts read from the records behind them run
      // past the end.
      {"short bodies", header + r1 + short20 + r2 + short8 + r3, {1, 2, 3}, {99, 98}, true, 0},
      {"torn final record", header + r1 + r2 + r3.substr(0, r3.size() - 30), {1, 2}, {}, false, 1},
      {"torn length word", header + r1 + r2 + r3.substr(0, 3), {1, 2}, {}, false, 1},
      {"garbage appended", header + r1 + r2 + r3 + std::string(37, '\xa5'), {1, 2, 3}, {}, true, 0},
      {"counts claim the next end", header + r1 + counts_claim + r3, {1, 3}, {2}, true, 0},
      {"length word claims the next end", header + r1 + word_claim + r3, {1, 3}, {}, true, 0},
      {"lengths claim the next end", header + r1 + lengths_claim + zeros + r3, {1, 3}, {}, true, 0},
      // Nothing is cut: the pack cut short stays where it is, absent.
      {"a cut moves the end under a claim",
       header + r1 + counts_claim + r3 + cut_pack,
       {1, 3},
       {2},
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string seg0 = segment_path(dir.path(), 0);
    write_file(seg0, c.bytes);
    auto check = [&](const BlockPool& pool, size_t written) {
      for (CellId id : c.readable) {
        QM_ASSERT_OK_AND_ASSIGN(CellRecord got, pool.read_cell(id));
        EXPECT_EQ(got.value, sample_record(id).value);
      }
      for (CellId id : c.damaged) {
        auto got = pool.read_cell(id);
        ASSERT_FALSE(got.is_ok());
        EXPECT_NE(got.error().message().find("damaged cell record at offset"), std::string::npos)
            << got.error().message();
      }
      EXPECT_EQ(pool.cell_count(), c.readable.size() + c.damaged.size() + written);
    };
    {
      QM_ASSERT_OK_AND_ASSIGN(BlockPool pool, BlockPool::open(dir.path(), 1 << 20));
      check(pool, 0);
      // The open only reads: a torn tail is cut by the first append.
      EXPECT_EQ(read_file(seg0), c.bytes);
      EXPECT_EQ(testing::cut_files(dir.path(), segment_file_name(0)), 0u);
      QM_ASSERT_OK(pool.append(sample_record(4)));
      EXPECT_EQ(testing::lost_bytes(dir.path(), segment_file_name(0), c.bytes), "");
      EXPECT_EQ(testing::cut_files(dir.path(), segment_file_name(0)), c.cut_files);
      EXPECT_EQ(pool.locations().at(4).segment, c.sealed ? 1u : 0u);
      QM_ASSERT_OK(pool.compact({}).status());
    }
    QM_ASSERT_OK_AND_ASSIGN(BlockPool pool, BlockPool::open(dir.path(), 1 << 20));
    check(pool, 1);
    QM_ASSERT_OK_AND_ASSIGN(CellRecord got, pool.read_cell(4));
    EXPECT_EQ(got.value, sample_record(4).value);
    EXPECT_EQ(testing::lost_bytes(dir.path(), segment_file_name(0), c.bytes), "");
    EXPECT_EQ(testing::cut_files(dir.path(), segment_file_name(0)), c.cut_files);
  }
}

}  // namespace
}  // namespace quellmar
