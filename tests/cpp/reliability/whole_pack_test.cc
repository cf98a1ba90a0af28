// A pack is whole or absent. A power cut can keep any prefix of a write that was never flushed,
// its first length word included: a pack whose write was cut short is absent (not listed, read,
// indexed or counted, its bytes kept aside by the next append), while a stored pack that lost a
// record to damage reads as an error naming the damage and the rest of the store reads on. Every
// shape is checked after the open, after a write on the same handle and after a reopen, and no
// stored byte is ever lost.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine_test_peer.h"
#include "quellmar/core/coding.h"
#include "quellmar/core/file_names.h"
#include "quellmar/engine/engine.h"
#include "quellmar/storage/segment_format.h"
#include "test_util.h"

namespace quellmar {
namespace {

using testing::exact_q4_values;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr size_t DIM = 16;

PackWrite Pack(uint64_t seed, size_t layers, OwnerId owner = 1) {
  PackWrite w;
  w.owner = owner;
  w.retrieval_key = exact_q4_values(seed, DIM);
  for (size_t l = 0; l < layers; ++l) {
    w.layer_payloads.push_back({static_cast<LayerIdx>(l), exact_q4_values(seed * 100 + l, 40)});
  }
  w.salience = 20.0f;
  w.text = "text " + std::to_string(seed);
  return w;
}

// One stored record of a segment: where it lies and the pack it names.
struct Stored {
  uint64_t start = 0;
  uint64_t end = 0;
  PackId pack = 0;
};

std::vector<Stored> RecordsFrom(const std::string& seg, uint64_t off) {
  const auto* p = reinterpret_cast<const uint8_t*>(seg.data());
  std::vector<Stored> out;
  while (off + 4 <= seg.size()) {
    const uint64_t end = off + 4 + decode_u32(p + off);
    out.push_back({off, end, decode_u64(p + off + segment_format::OFF_PACK_ID)});
    off = end;
  }
  return out;
}

void CopyDir(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// The packs a store must show whole, by id.
using Packs = std::map<PackId, PackWrite>;

void ExpectWhole(Engine& e, const Packs& whole) {
  for (const auto& [id, w] : whole) {
    QM_ASSERT_OK_AND_ASSIGN(PackReadResult got, e.load_pack_by_id(id));
    ASSERT_EQ(got.layers.size(), w.layer_payloads.size()) << "pack " << id;
    for (size_t l = 0; l < got.layers.size(); ++l) {
      EXPECT_EQ(got.layers[l].data, w.layer_payloads[l].data) << "pack " << id << " layer " << l;
    }
    EXPECT_EQ(got.text, w.text) << "pack " << id;
  }
}

// Whole packs read back whole; the packs of `absent` are not listed, read, indexed or counted:
// the store holds the whole packs' cells and `deleted_cells` cells of deleted packs alone.
void ExpectWholeOrAbsent(Engine& e, const Packs& whole, const Packs& absent,
                         uint64_t deleted_cells = 0) {
  ExpectWhole(e, whole);
  std::set<PackId> listed;
  for (const PackMetadata& m : e.list_packs_metadata(std::nullopt)) listed.insert(m.pack_id);
  std::set<PackId> want;
  uint64_t cells = deleted_cells;
  for (const auto& [id, w] : whole) {
    want.insert(id);
    cells += w.layer_payloads.size() + 1;
  }
  EXPECT_EQ(listed, want);
  EXPECT_EQ(e.pack_count(), whole.size());
  EXPECT_EQ(e.cell_count(), cells);
  for (const auto& [id, w] : absent) {
    QM_ASSERT_ERROR(CellNotFound, "cell not found: " + std::to_string(id), e.load_pack_by_id(id));
    // Its own key finds only whole packs.
    QM_ASSERT_OK_AND_ASSIGN(auto hits, e.mem_read_pack(w.retrieval_key, 8, std::nullopt));
    for (const PackReadResult& r : hits) EXPECT_TRUE(whole.count(r.pack_id)) << r.pack_id;
  }
}

// A write whose prefix a power cut keeps, on a store holding one pack written before it.
struct CutWrite {
  const char* name;
  // Opens the engine that makes the write (a write buffer's drain needs one with a buffer).
  std::function<Result<std::unique_ptr<Engine>>(const std::string&)> open;
  // Writes the packs; returns their ids.
  std::function<Result<std::vector<PackId>>(Engine&, const std::vector<PackWrite>&)> write;
  std::vector<PackWrite> packs;
};

Result<std::unique_ptr<Engine>> OpenPlain(const std::string& dir) { return Engine::open(dir); }

Result<std::vector<PackId>> WriteOneByOne(Engine& e, const std::vector<PackWrite>& packs) {
  std::vector<PackId> ids;
  for (const PackWrite& w : packs) {
    QM_ASSIGN_OR_RETURN(PackId id, e.mem_write_pack(w));
    ids.push_back(id);
  }
  return ids;
}

// Every prefix of the write's records that ends at a record boundary, inside a length word,
// inside a fixed part or inside a body: each pack whose records all survived is whole, every
// other pack of the write is absent, and the next append keeps the bytes of the pack cut short
// (or of the torn record) in "<segment>.cut-<offset>" before it cuts them off.
TEST(WholePackTest, AWriteCutShortLeavesWholePacksOrNone) {
  const std::vector<CutWrite> writes = {
      {"single pack", OpenPlain, WriteOneByOne, {Pack(2, 4)}},
      {"batch",
       OpenPlain,
       [](Engine& e, const std::vector<PackWrite>& packs) {
         return e.mem_write_batch_packs(packs);
       },
       {Pack(2, 2), Pack(3, 0), Pack(4, 3)}},
      {"write buffer drain",
       [](const std::string& dir) { return Engine::open_with_write_buffer(dir, 3, 0); },
       WriteOneByOne,
       {Pack(2, 1), Pack(3, 3), Pack(4, 0)}},
  };
  const std::string seg_name = segment_file_name(0);
  for (const CutWrite& w : writes) {
    SCOPED_TRACE(w.name);
    // The store before the write, and every file as the write leaves it.
    TempDir written;
    Packs before = {{1, Pack(1, 3)}};
    {
      QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(written.path()));
      QM_ASSERT_OK(engine->mem_write_pack(before.at(1)).status());
    }
    const uint64_t start = read_file(written.file(seg_name)).size();
    std::vector<PackId> ids;
    {
      QM_ASSERT_OK_AND_ASSIGN(auto engine, w.open(written.path()));
      QM_ASSERT_OK_AND_ASSIGN(ids, w.write(*engine, w.packs));
    }
    ASSERT_EQ(ids.size(), w.packs.size());
    const std::string full = read_file(written.file(seg_name));
    const std::vector<Stored> records = RecordsFrom(full, start);
    // Where each pack of the write ends.
    std::map<PackId, uint64_t> pack_end;
    for (const Stored& r : records) pack_end[r.pack] = r.end;
    ASSERT_EQ(pack_end.size(), ids.size());

    std::vector<uint64_t> cuts;
    for (const Stored& r : records) {
      for (uint64_t at : {r.start, r.start + 2, r.start + 50, (r.start + r.end) / 2}) {
        cuts.push_back(at);
      }
    }
    cuts.push_back(full.size());
    for (uint64_t cut : cuts) {
      SCOPED_TRACE(::testing::Message()
                   << "cut at " << cut - start << " of " << full.size() - start);
      Packs whole = before, absent;
      uint64_t whole_end = start;
      for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t end = pack_end.at(ids[i]);
        if (end <= cut) {
          whole[ids[i]] = w.packs[i];
          whole_end = std::max(whole_end, end);
        } else {
          absent[ids[i]] = w.packs[i];
        }
      }
      TempDir dir;
      CopyDir(written.path(), dir.path());
      const std::string kept = full.substr(0, cut);
      write_file(dir.file(seg_name), kept);
      const PackWrite later = Pack(9, 2);
      {
        QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
        EXPECT_TRUE(read_file(dir.file(seg_name)) == kept) << "changed by the open";
        ExpectWholeOrAbsent(*engine, whole, absent);
        QM_ASSERT_OK_AND_ASSIGN(PackId id, engine->mem_write_pack(later));
        absent.erase(id);
        whole[id] = later;
        ExpectWholeOrAbsent(*engine, whole, absent);
      }
      QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
      ExpectWholeOrAbsent(*engine, whole, absent);
      EXPECT_EQ(testing::lost_bytes(dir.path(), seg_name, kept), "");
      // The bytes behind the last whole pack are kept aside, from where they began.
      EXPECT_EQ(testing::cut_files(dir.path(), seg_name), cut > whole_end ? 1u : 0u);
      if (cut > whole_end) {
        EXPECT_EQ(read_file(dir.file(cut_file_name(seg_name, whole_end, 0))),
                  kept.substr(whole_end));
      }
    }
  }
}

// A compaction's copies cut short: the records it copies lie in the segment it copies from
// until it deletes that file, so every pack reads whole at every cut, and the copies of a pack
// that did not survive whole are kept aside by the next append like any pack cut short.
TEST(WholePackTest, ACompactionCutShortLosesNoPack) {
  const std::string copy_name = segment_file_name(2);
  TempDir before;
  // One segment per write: packs 1, 2 and 3 in segment 1 (pack 2 the largest, deleted), pack 4
  // in segment 2, into which the compaction copies packs 1 and 3.
  Packs live = {{1, Pack(1, 2)}, {3, Pack(3, 3)}, {4, Pack(4, 1)}};
  {
    QM_ASSERT_OK_AND_ASSIGN(auto engine,
                            Engine::open(before.path(), DEFAULT_VAMANA_THRESHOLD, uint64_t{1}));
    QM_ASSERT_OK(engine->mem_write_batch_packs({live.at(1), Pack(2, 9), live.at(3)}).status());
    QM_ASSERT_OK(engine->mem_write_pack(live.at(4)).status());
    QM_ASSERT_OK(engine->delete_pack(2));
  }
  TempDir compacted;
  CopyDir(before.path(), compacted.path());
  const uint64_t start = read_file(before.file(copy_name)).size();
  {
    QM_ASSERT_OK_AND_ASSIGN(
        auto engine, Engine::open(compacted.path(), DEFAULT_VAMANA_THRESHOLD, uint64_t{1 << 20}));
    QM_ASSERT_OK_AND_ASSIGN(CompactionReport report, engine->compact());
    ASSERT_EQ(report.segments_compacted, 1u);
    ASSERT_EQ(report.cells_moved, 7u);
  }
  const std::string full = read_file(compacted.file(copy_name));
  const std::vector<Stored> records = RecordsFrom(full, start);
  ASSERT_EQ(records.size(), 7u);
  for (const Stored& r : records) {
    for (uint64_t cut : {r.start + 50, r.end}) {
      SCOPED_TRACE(::testing::Message()
                   << "cut at " << cut - start << " of " << full.size() - start);
      TempDir dir;
      CopyDir(before.path(), dir.path());
      const std::string kept = full.substr(0, cut);
      write_file(dir.file(copy_name), kept);
      const bool pack_cut = cut != records[2].end && cut != full.size();
      const uint64_t deleted_cells = 10;  // pack 2's, in the segment the copies come from
      Packs all = live;
      {
        QM_ASSERT_OK_AND_ASSIGN(
            auto engine, Engine::open(dir.path(), DEFAULT_VAMANA_THRESHOLD, uint64_t{1 << 20}));
        ExpectWholeOrAbsent(*engine, all, {}, deleted_cells);
        QM_ASSERT_OK_AND_ASSIGN(PackId id, engine->mem_write_pack(Pack(9, 2)));
        all[id] = Pack(9, 2);
        ExpectWholeOrAbsent(*engine, all, {}, deleted_cells);
      }
      QM_ASSERT_OK_AND_ASSIGN(auto engine, Engine::open(dir.path()));
      ExpectWholeOrAbsent(*engine, all, {}, deleted_cells);
      EXPECT_EQ(testing::lost_bytes(dir.path(), copy_name, kept), "");
      EXPECT_EQ(testing::cut_files(dir.path(), copy_name), pack_cut ? 1u : 0u);
    }
  }
}

// A stored pack that lost a record to damage, in the middle of its segment: every read of it
// fails with the damage and where it lies, while it stays listed (its records are kept) and
// every other pack reads on. Nothing is cut.
TEST(WholePackTest, APackThatLostARecordReadsAsDamaged) {
  const std::string seg_name = segment_file_name(0);
  TempDir pristine;
  const Packs stored = {{1, Pack(1, 4)}, {2, Pack(2, 4, 2)}, {3, Pack(3, 4)}};
  {
    QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(pristine.path()));
    for (const auto& [id, w] : stored) QM_ASSERT_OK(engine->mem_write_pack(w).status());
  }
  const std::string seg = read_file(pristine.file(seg_name));
  const std::vector<Stored> r = RecordsFrom(seg, 8);
  ASSERT_EQ(r.size(), 15u);
  // Pack 2: its head is record 5, its layers records 6 to 9.
  struct Damage {
    const char* name;
    std::string bytes;
    uint64_t at;  // where the error says the damage lies
    const char* says;
    bool head_kept = true;  // the pack's key is still found
  };
  auto with = [&](size_t i, std::string word) {
    return std::string(seg).replace(r[i].start, 4, word);
  };
  auto without = [&](size_t i) {
    return std::string(seg).erase(r[i].start, r[i].end - r[i].start);
  };
  const std::string zero(4, '\0'), ones(4, '\xff');
  const std::vector<Damage> damages = {
      {"layer length zeroed", with(7, zero), r[7].start, "pack 2 holds 3 of its 4 layer records"},
      {"layer length all ones", with(7, ones), r[7].start, ""},
      {"layer record missing", without(7), r[7].start, "pack 2 holds 3 of its 4 layer records"},
      {"last layer record missing", without(9), r[9].start,
       "pack 2 holds 3 of its 4 layer records"},
      {"head length zeroed", with(5, zero), r[5].start, "pack 2 has no head record", false},
      {"head record missing", without(5), r[5].start, "pack 2 has no head record before this one",
       false},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    CopyDir(pristine.path(), dir.path());
    write_file(dir.file(seg_name), d.bytes);
    std::string message = "storage I/O error: damaged cell record at offset " +
                          std::to_string(d.at) + " in " + dir.file(seg_name);
    if (*d.says) message += std::string(": ") + d.says;
    Packs whole = {{1, stored.at(1)}, {3, stored.at(3)}};
    auto check = [&](Engine& e) {
      ExpectWhole(e, whole);
      EXPECT_TRUE(e.pack_directory().contains(2));
      QM_ASSERT_ERROR(Io, message, e.load_pack_by_id(2));
      if (d.head_kept) {
        QM_ASSERT_ERROR(Io, message, e.mem_read_pack(stored.at(2).retrieval_key, 3, std::nullopt));
      }
      // The other owner's packs read on.
      QM_ASSERT_OK_AND_ASSIGN(auto hits, e.mem_read_pack(stored.at(1).retrieval_key, 8, 1));
      EXPECT_EQ(hits.size(), whole.size());
      for (const PackReadResult& h : hits) EXPECT_TRUE(whole.count(h.pack_id)) << h.pack_id;
    };
    {
      QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
      check(*engine);
      QM_ASSERT_OK_AND_ASSIGN(PackId id, engine->mem_write_pack(Pack(9, 2)));
      whole[id] = Pack(9, 2);
      check(*engine);
    }
    QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
    check(*engine);
    EXPECT_EQ(testing::lost_bytes(dir.path(), seg_name, d.bytes), "");
    EXPECT_EQ(testing::cut_files(dir.path(), seg_name), 0u);
  }
}

// Compaction keeps every record of a damaged pack: a segment whose walk went over damage is never
// rewritten, and one whose walk did not notice the loss (a record missing as a whole) moves the
// pack's remaining records, which read as damaged where they now lie.
TEST(WholePackTest, CompactionKeepsTheRecordsOfADamagedPack) {
  struct Case {
    const char* name;
    std::function<void(std::string&, const Stored&)> damage;
    uint64_t compacted;
  };
  const std::vector<Case> cases = {
      {"layer record missing",
       [](std::string& b, const Stored& r) { b.erase(r.start, r.end - r.start); }, 1},
      {"layer length zeroed",
       [](std::string& b, const Stored& r) { b.replace(r.start, 4, std::string(4, '\0')); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // One segment per write: segment 1 holds pack 1 (to be deleted) and pack 2, segment 2 pack 3.
    const Packs kept = {{3, Pack(3, 1)}};
    {
      QM_ASSERT_OK_AND_ASSIGN(auto engine,
                              Engine::open(dir.path(), DEFAULT_VAMANA_THRESHOLD, uint64_t{1}));
      QM_ASSERT_OK(engine->mem_write_batch_packs({Pack(1, 9), Pack(2, 4)}).status());
      QM_ASSERT_OK(engine->mem_write_pack(kept.at(3)).status());
    }
    const std::string seg = dir.file(segment_file_name(1));
    std::string bytes = read_file(seg);
    const std::vector<Stored> r = RecordsFrom(bytes, 8);
    ASSERT_EQ(r.size(), 15u);
    c.damage(bytes, r[12]);  // pack 2's second layer
    write_file(seg, bytes);
    const std::string says = "pack 2 holds 3 of its 4 layer records";
    auto check = [&](Engine& e) {
      ExpectWhole(e, kept);
      auto got = e.load_pack_by_id(2);
      ASSERT_FALSE(got.is_ok());
      EXPECT_NE(got.error().message().find(says), std::string::npos) << got.error().message();
    };
    {
      QM_ASSERT_OK_AND_ASSIGN(
          auto engine, Engine::open(dir.path(), DEFAULT_VAMANA_THRESHOLD, uint64_t{1 << 20}));
      check(*engine);
      QM_ASSERT_OK(engine->delete_pack(1));
      QM_ASSERT_OK_AND_ASSIGN(CompactionReport report, engine->compact());
      EXPECT_EQ(report.segments_compacted, c.compacted);
      check(*engine);
    }
    QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
    check(*engine);
    if (c.compacted == 0) {
      EXPECT_EQ(testing::lost_bytes(dir.path(), segment_file_name(1), bytes), "");
    }
  }
}

// A store written before packs counted their layers (every head's count 0) opens and reads as
// before, and the packs written into it from then on are counted.
TEST(WholePackTest, StoresWithoutCountsReadAsBefore) {
  const std::string seg_name = segment_file_name(0);
  TempDir dir;
  Packs whole = {{1, Pack(1, 3)}, {2, Pack(2, 0)}, {3, Pack(3, 2)}};
  {
    QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
    for (const auto& [id, w] : whole) QM_ASSERT_OK(engine->mem_write_pack(w).status());
  }
  std::string seg = read_file(dir.file(seg_name));
  for (const Stored& r : RecordsFrom(seg, 8)) {
    seg.replace(r.start + segment_format::OFF_AUX32, 4, std::string(4, '\0'));
  }
  write_file(dir.file(seg_name), seg);
  {
    QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
    ExpectWholeOrAbsent(*engine, whole, {});
    QM_ASSERT_OK_AND_ASSIGN(PackId id, engine->mem_write_pack(Pack(4, 2)));
    whole[id] = Pack(4, 2);
  }
  // The new pack counts its layers: cut short, it is absent.
  const std::string now = read_file(dir.file(seg_name));
  const std::vector<Stored> records = RecordsFrom(now, seg.size());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(decode_u32(reinterpret_cast<const uint8_t*>(now.data()) + records[0].start +
                       segment_format::OFF_AUX32),
            2u);
  write_file(dir.file(seg_name), now.substr(0, records[1].end));
  QM_ASSERT_OK_AND_ASSIGN(auto engine, OpenPlain(dir.path()));
  const Packs absent = {{4, whole.at(4)}};
  whole.erase(4);
  ExpectWholeOrAbsent(*engine, whole, absent);
}

}  // namespace
}  // namespace quellmar
