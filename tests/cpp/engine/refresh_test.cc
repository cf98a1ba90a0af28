// The refresh builder on its own, over the components an engine holds, opened on a store that an
// engine wrote: what it builds of the store's files, what it takes from the last refresh when
// another handle wrote since, and the scan it gives back when it fails or is not installed.

#include "quellmar/engine/refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quellmar/core/file_names.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/engine/engine.h"
#include "test_util.h"

namespace quellmar {
namespace {

using testing::FileFault;
using testing::TempDir;
using testing::with_file_faults;

constexpr size_t WIDTH = 8;

PackWrite Pack(std::mt19937& rng, OwnerId owner, float salience, std::string text) {
  PackWrite w;
  w.owner = owner;
  w.retrieval_key = testing::normal_rows(rng, 1, WIDTH)[0];
  w.layer_payloads = {{0, {1, 2, 3}}, {1, {4, 5, 6}}};
  w.salience = salience;
  w.text = std::move(text);
  return w;
}

// Packs 1 to 3 of owners 5 to 7 (cells 0-2, 3-5, 6-8: a head and two layers each), pack 2
// deleted, two cell-API cells of owner 9 (9 on layer 3, 10 on the head layer) and an edge
// between packs 1 and 3 (two records in trace.wal).
void WriteStore(const std::string& dir) {
  auto opened = Engine::open(dir);
  QM_ASSERT_OK(opened);
  Engine& e = **opened;
  std::mt19937 rng(7);
  const float salience[] = {10.0f, 50.0f, 90.0f};
  for (int i = 0; i < 3; ++i) {
    QM_ASSERT_OK(e.mem_write_pack(Pack(rng, 5 + i, salience[i], "text " + std::to_string(i))));
  }
  QM_ASSERT_OK(e.delete_pack(2));
  for (LayerIdx layer : {LayerIdx{3}, HEAD_CELL_LAYER}) {
    QM_ASSERT_OK(e.mem_write(9, layer, testing::normal_rows(rng, 1, WIDTH)[0],
                             std::vector<float>{1, 2}, 20.0f, {}));
  }
  QM_ASSERT_OK(e.add_pack_edge(1, 3, EdgeType::Follows));
}

// What an engine holds of a store as its refresh starts: the components opened on the directory
// as an open opens them, and, once a refresh was taken (Take), what that refresh left.
struct Held {
  Held(std::string d, uint64_t t, BlockPool p, TextStore tx, DeletionLog dl, TraceWal w)
      : dir(std::move(d)),
        threshold(t),
        pool(std::move(p)),
        texts(std::move(tx)),
        deletions(std::move(dl)),
        wal(std::move(w)) {}

  std::string dir;
  uint64_t threshold;
  BlockPool pool;
  TextStore texts;
  DeletionLog deletions;
  TraceWal wal;
  PerTokenConfig per_token;
  RetrievalSettings settings = retrieval_settings_from_env();
  GovernanceMap governance;
  uint64_t slb_dim = SLB_INITIAL_DIM;
  std::optional<uint64_t> key_dim;
  bool vamana_active = false;
  CellId next_cell = 0;
  PackId next_pack = 0;
  // Whether `pool` is what a refresh read.
  bool refreshed = false;
  std::unique_ptr<RefreshScan> kept;

  static std::unique_ptr<Held> Open(const std::string& dir, uint64_t threshold) {
    auto pool = BlockPool::open(dir, BlockPool::DEFAULT_CAPACITY);
    auto deletions = DeletionLog::open(dir);
    auto wal = TraceWal::open(dir);
    if (!pool.is_ok() || !deletions.is_ok() || !wal.is_ok()) return nullptr;
    return std::make_unique<Held>(dir, threshold, std::move(pool).value(),
                                  TextStore::unread(dir, 1), std::move(deletions).value(),
                                  std::move(wal).value());
  }

  RefreshBuilder::Inputs Inputs() const {
    return {.dir = dir,
            .pool = refreshed ? &pool : nullptr,
            .governance = governance,
            .texts = texts,
            .deletions = deletions,
            .trace_wal = wal,
            .per_token_config = per_token,
            .settings = settings,
            .slb_dim = slb_dim,
            .key_dim = key_dim,
            .vamana_active = vamana_active,
            .next_cell = next_cell,
            .next_pack = next_pack,
            .vamana_threshold = threshold};
  }

  // Builds the refresh of what is held into `s`, a refreshed copy of the pool.
  Status Build(Refreshed& s) { return RefreshBuilder(Inputs()).build(s, nullptr, kept); }

  // Takes what a refresh that read the whole store built (a new directory, the texts read
  // whole), as the engine installs it.
  void Take(Refreshed& s) {
    pool = std::move(s.pool);
    texts = std::move(*s.texts);
    deletions = std::move(*s.deletions);
    governance = std::move(s.entries);
    slb_dim = s.slb->dim();
    key_dim = s.key_dim;
    settings = s.settings;
    vamana_active = s.vamana_active;
    next_cell = s.next_cell;
    next_pack = s.next_pack;
    s.scan->keep_for_next_refresh();
    kept = std::move(s.scan);
    refreshed = true;
  }
};

// The store of WriteStore written into `dir`, held as an engine holds it before its first
// refresh.
std::unique_ptr<Held> HeldStore(const std::string& dir, uint64_t threshold) {
  WriteStore(dir);
  return Held::Open(dir, threshold);
}

// Packs with their cells and owners.
using Listing = std::map<PackId, std::pair<std::vector<CellId>, OwnerId>>;

Listing Packs(const PackDirectory& d) {
  Listing out;
  for (const auto& [pack, cells] : d.packs()) out[pack] = {cells, *d.owner_of(pack)};
  return out;
}

std::set<CellId> Keys(const GovernanceMap& m) {
  std::set<CellId> out;
  for (const auto& [cell, entry] : m) out.insert(cell);
  return out;
}

// A store read afresh, below the graph threshold and at it: the packs of the stored cells without
// the deleted one, a governance entry as stored for every cell but the deleted pack's, the next
// ids past the stored ones, the texts, the trace edges and the cells no pack lists; the SLB and
// the stages take the heads and the cell-API cells, and the graph is built and saved at the
// threshold.
TEST(RefreshBuilder, BuildsWhatTheStoreHolds) {
  for (uint64_t threshold : {DEFAULT_VAMANA_THRESHOLD, uint64_t{4}}) {
    SCOPED_TRACE(::testing::Message() << "threshold " << threshold);
    TempDir dir;
    std::unique_ptr<Held> held = HeldStore(dir.path(), threshold);
    ASSERT_NE(held, nullptr);
    Refreshed s{BlockPool(held->pool)};
    QM_ASSERT_OK(held->Build(s));

    EXPECT_TRUE(s.new_directory);
    EXPECT_FALSE(s.keep_stages);
    EXPECT_EQ(Packs(s.directory), (Listing{{1, {{0, 1, 2}, 5}}, {3, {{6, 7, 8}, 7}}}));
    EXPECT_EQ(s.texts->texts(),
              (std::unordered_map<PackId, std::string>{{1, "text 0"}, {3, "text 2"}}));
    EXPECT_EQ(s.packless_cells, (std::unordered_set<CellId>{9, 10}));
    EXPECT_EQ(Keys(s.entries), (std::set<CellId>{0, 1, 2, 6, 7, 8, 9, 10}));
    for (const auto& [cell, entry] : s.entries) {
      QM_ASSERT_OK_AND_ASSIGN(const CellRecord r, s.pool.read_cell(cell));
      EXPECT_EQ(entry.importance, r.importance) << "cell " << cell;
      EXPECT_EQ(entry.age_days, 0.0f) << "cell " << cell;
      EXPECT_EQ(entry.tier, r.tier) << "cell " << cell;
    }
    EXPECT_EQ(s.next_cell, 11u);
    EXPECT_EQ(s.next_pack, 4u);
    EXPECT_EQ(s.trace_records, 2u);
    EXPECT_EQ(s.trace_graph.edge_count(), 2u);
    EXPECT_EQ(s.key_dim, WIDTH);
    EXPECT_EQ(s.slb->dim(), WIDTH);
    EXPECT_EQ(s.slb->occupancy(), 4u);  // heads 0 and 6, cells 9 and 10
    const bool graph = threshold == 4;
    EXPECT_EQ(s.vamana_active, graph);
    EXPECT_EQ(s.pipeline.stage_count(), graph ? 3u : 2u);
    EXPECT_EQ(path_exists(dir.file(VAMANA_FILE)), graph);
    EXPECT_EQ(s.scan->cells.size(), 11u);
  }
}

// After a refresh, another handle stores packs 4 and 5 (cells 11-13, 14-16, with texts) and
// deletes pack 1. The next refresh leases the scan the last one kept and appends the new records
// to it; it builds only what changed (entries and runs of the new cells, the new texts, pack 1
// and its cells leaving) for the engine's directory and stages, which stay. A refresh that fails,
// or that is built but not installed, gives the scan back as it was.
TEST(RefreshBuilder, TakesWhatTheLastRefreshReadAndGivesItBackUnlessInstalled) {
  TempDir dir;
  std::unique_ptr<Held> held = HeldStore(dir.path(), DEFAULT_VAMANA_THRESHOLD);
  ASSERT_NE(held, nullptr);
  {
    Refreshed first{BlockPool(held->pool)};
    QM_ASSERT_OK(held->Build(first));
    held->Take(first);
  }
  {
    auto other = Engine::open(dir.path());
    QM_ASSERT_OK(other);
    std::mt19937 rng(8);
    for (int i = 3; i < 5; ++i) {
      QM_ASSERT_OK((*other)->mem_write_pack(Pack(rng, 5 + i, 40.0f, "text " + std::to_string(i))));
    }
    QM_ASSERT_OK((*other)->delete_pack(1));
  }
  const RefreshScan* const kept = held->kept.get();
  const size_t cells = kept->cells.size(), keys = kept->keys.stored.size();
  const uint64_t eligible = kept->eligible;
  auto expect_given_back = [&] {
    ASSERT_EQ(held->kept.get(), kept);
    EXPECT_EQ(kept->cells.size(), cells);
    EXPECT_EQ(kept->keys.stored.size(), keys);
    EXPECT_EQ(kept->keys.pooled.size(), keys);
    EXPECT_EQ(kept->eligible, eligible);
    EXPECT_TRUE(kept->errors.empty());
  };

  struct Case {
    const char* name;
    FileFault fault;
  };
  const Case cases[] = {
      // The read of the new records fails: the pass leaves failures at appended positions.
      {"reading a new record", {FileOp::Open, segment_file_name(0), 2}},
      {"deletion log", {FileOp::Open, DELETION_LOG_FILE, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    ASSERT_TRUE(with_file_faults({c.fault}, [&] {
      Refreshed s{BlockPool(held->pool)};
      st = held->Build(s);
    })) << "the fault was not reached";
    EXPECT_FALSE(st.is_ok());
    expect_given_back();
  }

  {
    Refreshed s{BlockPool(held->pool)};
    QM_ASSERT_OK(held->Build(s));
    EXPECT_EQ(held->kept, nullptr) << "the scan is not leased";
    EXPECT_EQ(s.scan.get(), kept);
    EXPECT_EQ(s.scan->cells.size(), 17u);
    EXPECT_FALSE(s.new_directory);
    EXPECT_TRUE(s.keep_stages);
    EXPECT_EQ(Keys(s.entries), (std::set<CellId>{11, 12, 13, 14, 15, 16}));
    std::vector<CellId> inserted;
    for (const StageInsert& in : s.inserts) inserted.push_back(in.cell_id);
    EXPECT_EQ(inserted, (std::vector<CellId>{11, 14}));
    Listing runs;
    for (const Refreshed::Run& r : s.runs) {
      runs[r.pack] = {{s.run_cells.begin() + r.begin, s.run_cells.begin() + r.end}, r.owner};
    }
    EXPECT_EQ(runs, (Listing{{4, {{11, 12, 13}, 8}}, {5, {{14, 15, 16}, 9}}}));
    EXPECT_EQ(s.erased_packs, (std::vector<PackId>{1}));
    std::vector<CellId> leaving = s.leaving;
    std::sort(leaving.begin(), leaving.end());
    EXPECT_EQ(leaving, (std::vector<CellId>{0, 1, 2}));
    ASSERT_TRUE(s.appended_texts.has_value());
    EXPECT_EQ(s.appended_texts->texts, (TextStore::Staged{{4, "text 3"}, {5, "text 4"}}));
    EXPECT_EQ(s.next_cell, 17u);
    EXPECT_EQ(s.next_pack, 6u);
  }
  // Not installed: the scan is back.
  expect_given_back();
}

}  // namespace
}  // namespace quellmar
