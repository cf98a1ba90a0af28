#pragma once

// The refresh, built aside from the engine: RefreshBuilder reads the files of the directory and
// what the engine holds (passed in, never the engine itself) and builds the state the engine then
// installs (Refreshed). With it: the one pass over the stored records that a refresh and a graph
// build read the cells from, the rules by which a stored cell is indexed, and the graph build
// that the refresh and the engine's writers share. Internal to the engine: included by its
// sources and its tests only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quellmar/core/internal_fault.h"
#include "quellmar/core/result.h"
#include "quellmar/core/types.h"
#include "quellmar/engine/env_settings.h"
#include "quellmar/engine/governance.h"
#include "quellmar/engine/pack_directory.h"
#include "quellmar/engine/trace_graph.h"
#include "quellmar/engine/trace_wal.h"
#include "quellmar/retrieval/per_token_retriever.h"
#include "quellmar/retrieval/retrieval_pipeline.h"
#include "quellmar/retrieval/shared_key.h"
#include "quellmar/retrieval/slb.h"
#include "quellmar/storage/block_pool.h"
#include "quellmar/storage/cell_record.h"
#include "quellmar/storage/deletion_log.h"
#include "quellmar/storage/location_map.h"
#include "quellmar/storage/text_store.h"

namespace quellmar {

class VamanaIndex;
struct IdFloor;

// A cell belongs to a pack (it is grouped into the pack, and deleted with it) when its pack id is
// not 0: pack id 0 marks a cell of the cell API, which belongs to no pack, whatever its layer. It
// is eligible (the SLB and the retrieval stages index it) when it is a cell-API cell or a pack's
// head or view-key cell: a pack's layer cells are not.
inline bool belongs_to_pack(const CellFields& c) { return c.pack_id != 0; }
inline bool is_eligible(const CellFields& c) {
  return c.pack_id == 0 || c.layer == HEAD_CELL_LAYER;
}

// Which indexes take a stored cell, given the packs of the deletion log: the cells of a deleted
// pack none; the graph every other cell; the SLB and the stages every other eligible cell. Pack
// id 0 names no pack, so an entry 0 in the deletion log deletes nothing.
class CellIndexing {
 public:
  // *deleted must outlive this.
  explicit CellIndexing(const std::unordered_set<PackId>& deleted) : deleted_(&deleted) {}

  bool of_deleted_pack(const CellFields& c) const {
    return c.pack_id != 0 && !deleted_->empty() && deleted_->count(c.pack_id) != 0;
  }
  bool in_graph(const CellFields& c) const { return !of_deleted_pack(c); }
  bool in_stages(const CellFields& c) const { return is_eligible(c) && !of_deleted_pack(c); }

 private:
  const std::unordered_set<PackId>* deleted_;
};

// The stored keys a pass kept, and their pooled forms. Key k is stored[k] (never null); its
// pooled key is pooled[k], or stored[k] itself when that is plain (pooled[k] null then).
struct KeptKeys {
  std::vector<SharedKey> stored;
  std::vector<SharedKey> pooled;

  const SharedKey& pooled_key(uint32_t k) const { return pooled[k] ? pooled[k] : stored[k]; }
};

// What one pass over the stored records keeps of each cell, in ascending cell-id order.
struct RefreshScan {
  // The key index of a cell whose key was not kept.
  static constexpr uint32_t NO_KEY = UINT32_MAX;

  struct Cell : CellFields {
    bool ok = false;
    // The fields are known: the record decoded (ok), or it did not but its fixed part is there
    // (a damaged record, which still names its pack).
    bool named = false;
    // Read by an earlier refresh of this handle, or written by it (it has a governance entry):
    // taken to be indexed already.
    bool known = false;
    uint32_t key = NO_KEY;  // index into keys, when the key was kept
  };
  std::vector<Cell> cells;
  // The stored keys kept, decoded into one block (a pack's layer cells share the head's).
  std::shared_ptr<KeyBlock> block = std::make_shared<KeyBlock>();
  KeptKeys keys;
  // The failures of the records that could not be read, by position (rarely any).
  std::unordered_map<size_t, EngineError> errors;
  // Of the records read: the eligible cells, and the pack heads (about the number of packs).
  uint64_t eligible = 0;
  size_t heads = 0;
  // Whether the key of every readable cell was kept, not only those of eligible cells.
  bool all_keys = false;
  // Whether the known cells were taken from an earlier pass (what the last refresh read).
  bool from_known = false;

  // Every record the pass could not read left its failure.
  const EngineError& error_of(size_t i) const {
    auto it = errors.find(i);
    QM_CHECK(it != errors.end());
    return it->second;
  }

  // Whether record i could not be read because its bytes are damaged (not because a call
  // failed).
  bool damaged(size_t i) const {
    const EngineError& e = error_of(i);
    return e.code() == EngineError::Code::Io && e.io_error().is_damage();
  }

  // The failure of the lowest position whose read failed other than by damage; null when there
  // is none.
  const EngineError* first_undamaged_failure() const {
    const EngineError* found = nullptr;
    size_t at = SIZE_MAX;
    for (const auto& [i, e] : errors) {
      if (i < at && !damaged(i)) {
        at = i;
        found = &e;
      }
    }
    return found;
  }

  // The pooled key of the cell; empty when its key was not kept.
  std::span<const float> pooled_key(const Cell& c) const {
    return c.key == NO_KEY ? std::span<const float>() : *keys.pooled_key(c.key);
  }
  // The insert of the cell into a retrieval stage.
  StageInsert stage_insert(const Cell& c) const {
    if (c.key == NO_KEY) return StageInsert{c.cell_id, c.owner, nullptr, nullptr};
    return StageInsert{c.cell_id, c.owner, &keys.stored[c.key], &keys.pooled_key(c.key)};
  }

  // Whether `locations` are the cells of this pass, in its order, and maybe more behind them.
  bool extended_by(const LocationMap& locations) const;
  // Takes cell i from what an earlier pass read of it (`from`, whose keys this pass shares).
  void take(size_t i, const Cell& from);
  // Takes record i of the pass. Keys are kept for eligible cells, and for every cell with
  // `all_keys` (when the Vamana index may have to be built from them). A pack's cells are stored
  // together, and its layer cells carry a copy of its retrieval key: a key whose encoded bytes
  // are those of the pack's last kept key shares it, undecoded.
  void add(size_t i, const CellFields& r, const uint8_t* raw, bool all_keys);
  // Takes the failure of record i.
  void fail(size_t i, const EngineError& e);
  // Takes what the fixed part of damaged record i says of it.
  void name_damaged(size_t i, const CellFields& fields);
  // Appends a record of the pool's opening scan, in file order; where it lies is kept for
  // matches_locations.
  void add_scanned(const std::string& dir, uint32_t segment, uint64_t offset,
                   std::span<const uint8_t> record);
  // Whether the records appended by add_scanned are exactly those of `locations`, in its order,
  // so that position i here is position i there.
  bool matches_locations(const LocationMap& locations) const;
  // Gives the cells whose records could not be read their ids, from the locations the pass read.
  void name_failed_cells(const LocationMap& locations);
  // Makes the pass what the engine keeps for the next refresh: every cell it read is known to
  // that one, and where the opening scan found the records is needed no more.
  void keep_for_next_refresh();

  PackId last_pack = 0;
  uint32_t last_key = NO_KEY;
  std::string last_key_bytes;
  std::vector<CellLocation> scanned_at;
  // The path of the segment the records of add_scanned come from.
  std::string path;
  uint32_t path_segment = 0;
};

// Stored cells with their pooled keys, ascending, for the Vamana build; cells of deleted packs
// are left out. Cells that repeat a key share one: cell i's key is keys[cells[i].key].
struct PooledCells {
  struct Cell {
    CellId id = 0;
    uint32_t key = 0;
  };
  std::vector<Cell> cells;
  KeptKeys keys;

  const SharedKey& pooled_key(const Cell& c) const { return keys.pooled_key(c.key); }
};

// Everything a refresh installs, built aside from the engine's state (RefreshBuilder), or, where
// the engine's own stages, directory, texts or cells stay, what they take as the refresh is
// installed.
struct Refreshed {
  // A scan that a refresh took over from the engine to append to: unless released, it goes back
  // to the engine (to `home`) as it was, what was appended cut off again.
  class Lease {
   public:
    Lease(RefreshScan& scan, std::unique_ptr<RefreshScan>& home)
        : scan_(&scan),
          home_(&home),
          cells_(scan.cells.size()),
          stored_(scan.keys.stored.size()),
          pooled_(scan.keys.pooled.size()),
          eligible_(scan.eligible),
          heads_(scan.heads) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Gives the scan back, when it was not released; `owner` holds it then.
    void give_back(std::unique_ptr<RefreshScan>& owner);
    void release() { scan_ = nullptr; }

   private:
    RefreshScan* scan_;
    std::unique_ptr<RefreshScan>* home_;
    size_t cells_, stored_, pooled_;
    uint64_t eligible_;
    size_t heads_;
  };

  explicit Refreshed(BlockPool p) : pool(std::move(p)) {}
  ~Refreshed() {
    if (lease) lease->give_back(scan);
  }
  Refreshed(const Refreshed&) = delete;
  Refreshed& operator=(const Refreshed&) = delete;

  BlockPool pool;
  // What the refresh read of every stored cell: the engine keeps it for the next refresh.
  std::unique_ptr<RefreshScan> scan;
  // Set when `scan` is the engine's own, appended to.
  std::optional<Lease> lease;
  // Whether the engine's stages stay (the retrieval settings are those they were built with):
  // they then lose the cells in `leaving` and take `inserts`, the new cells, as the refresh is
  // installed. Otherwise the pipeline is new and holds every cell already.
  bool keep_stages = false;
  std::vector<StageInsert> inserts;
  // Cells that had a governance entry and are gone from the store or belong to a pack deleted
  // since: their entries go, and kept stages lose them.
  std::vector<CellId> leaving;
  // The text store read whole, or (when the engine's directory stays) the texts appended to it
  // since the engine's read, which the engine's store takes as the refresh is installed.
  std::optional<TextStore> texts;
  std::optional<TextStore::Appended> appended_texts;
  std::optional<DeletionLog> deletions;
  std::unique_ptr<SLB> slb;
  std::optional<uint64_t> key_dim;
  RetrievalPipeline pipeline;
  RetrievalSettings settings;
  size_t graph_threads = 1;  // the graph build's threads, read with the pipeline's settings
  bool vamana_active = false;
  // The governance entries of the cells read for the first time; known cells keep theirs.
  GovernanceMap entries;
  PackDirectory directory;
  // Whether `directory` is new and holds every pack; otherwise the engine's directory stays and
  // takes, as the refresh is installed, the runs of the new cells (a run is a pack, its owner
  // and its cells run_cells[begin, end)), then loses the packs in `erased_packs`.
  bool new_directory = true;
  struct Run {
    PackId pack = 0;
    OwnerId owner = 0;
    size_t begin = 0, end = 0;
  };
  std::vector<Run> runs;
  std::vector<CellId> run_cells;
  std::vector<PackId> erased_packs;
  std::unordered_set<CellId> packless_cells;
  TraceGraph trace_graph;
  // How many records the replay of trace.wal read: when any, the log is made durable before the
  // refresh is installed.
  size_t trace_records = 0;
  // The next ids, and the ids below which one that nothing vouches for is still taken
  // (RefreshBuilder::vouch_ids).
  CellId next_cell = 0;
  PackId next_pack = 0;
  CellId cell_reach = 0;
  PackId pack_reach = 0;
};

// Builds the state a refresh installs from the files of the directory and what the engine holds
// as it starts (Inputs), one step at a time, in `Refreshed`. It changes neither: a refresh that
// fails at any step leaves the engine and its files as they were (a scan leased from the engine
// goes back to it with the Refreshed). Its steps are the functions after build, in their order.
class RefreshBuilder {
 public:
  // What the engine holds as the refresh starts. Every reference must outlive the builder.
  struct Inputs {
    const std::string& dir;
    // The engine's pool as the last refresh and the writes since left it; null when nothing was
    // read before (at an open, whose pool the refresh takes over).
    const BlockPool* pool = nullptr;
    // Of the cells read or written before; a cell with an entry is known.
    const GovernanceMap& governance;
    const TextStore& texts;
    const DeletionLog& deletions;
    const TraceWal& trace_wal;
    const PerTokenConfig& per_token_config;
    // The settings the engine's stages were built with.
    const RetrievalSettings& settings;
    uint64_t slb_dim = 0;
    std::optional<uint64_t> key_dim;
    bool vamana_active = false;
    CellId next_cell = 0;
    PackId next_pack = 0;
    uint64_t vamana_threshold = 0;
  };

  explicit RefreshBuilder(const Inputs& in) : in_(in) {}

  // Builds the refreshed state in `s`, whose pool is the engine's, to be refreshed. `opened` is
  // what the pool's opening scan read, at an open: its records stand in for the pass when they
  // are still exactly the stored ones. Otherwise the cells that the last refresh read come from
  // what it kept (`kept`, the engine's, which the refresh may lease: appended to in place, and
  // given back as it was unless the refresh is installed), and the others are read.
  Status build(Refreshed& s, std::unique_ptr<RefreshScan> opened,
               std::unique_ptr<RefreshScan>& kept) const;

  // The graph build, which the refresh runs and the engine's writers run through
  // Engine::ensure_vamana. Pooled keys of every stored cell but those of deleted packs,
  // ascending, read in one pass; a damaged record is left out, and a read that failed otherwise
  // returns its failure.
  static Result<PooledCells> read_pooled_cells(const BlockPool& pool,
                                               const std::unordered_set<PackId>& deleted);
  // Builds the graph over every cell whose pooled key has the index width (reusing the lists of
  // `saved`, an earlier graph of this store, where it can) on `threads` threads and saves it to
  // vamana.idx in `dir`.
  static Result<std::unique_ptr<VamanaIndex>> build_graph(const std::string& dir,
                                                          const PooledCells& pooled, uint64_t dim,
                                                          const VamanaIndex* saved, size_t threads);

 private:
  // The pass of a refresh of an open engine: every cell the last refresh read comes from what it
  // kept (a record never changes once written, and compaction moves its bytes as they are), and
  // the records of the others (new, or damaged then) are read.
  void take_known_records(const RefreshScan& known, const BlockPool& pool, RefreshScan& scan,
                          bool all_keys) const;
  // The pass when the pool's locations are those `scan` (what the last refresh read) holds with
  // new ones behind them: the records of the new ones are read and appended.
  void append_new_records(const BlockPool& pool, RefreshScan& scan) const;
  // Reads the records at the given positions of the pool's locations into the scan; those with a
  // governance entry (written by this handle) are known.
  void read_records_at(const BlockPool& pool, std::span<const size_t> positions,
                       RefreshScan& scan) const;
  // Marks the cells with a governance entry known: taken to be indexed already.
  void mark_known_cells(RefreshScan& scan) const;
  // Starts the next ids past every id the store handed out that a readable record, the id floor
  // or the engine vouches for, sets the reach of the ids nothing vouches for (an id that only a
  // damaged record or a side file names is taken only below it: REACH_OF_UNVOUCHED_IDS past the
  // vouched ones), and takes the ids of the damaged records within it. The trace replay, the
  // grouping and the graph step take those of the side files.
  void vouch_ids(const RefreshScan& scan, const std::optional<IdFloor>& floor, Refreshed& s) const;
  // Replays trace.wal into the refreshed trace graph and counts the records replayed.
  Status replay_trace(Refreshed& s) const;
  // The width of the first new cell the SLB takes whose key has a width: the one that sets the
  // key width (and the SLB's) when it differs from the SLB's.
  static std::optional<uint64_t> first_new_key_width(const RefreshScan& scan, const Refreshed& s);
  // Whether the engine's stages can stay: the retrieval settings are unchanged, the last refresh
  // read what this one takes from it, and the graph stays as it is (active at or above the
  // threshold, absent below it).
  bool keeps_stages(const Refreshed& s) const;
  // A fresh retrieval pipeline (no Vamana stage), with room for the scan's eligible cells in its
  // stages and in `inserts`.
  void renew_pipeline(const RefreshScan& scan, Refreshed& s,
                      std::vector<StageInsert>& inserts) const;
  // Gives every new readable cell its governance entry; appends the inserts of those the stages
  // index. Collects the cells compaction must keep that no pack lists.
  static void index_new_cells(const RefreshScan& scan, Refreshed& s,
                              std::vector<StageInsert>& inserts);
  // The cells with a governance entry that leave: gone from the pool, or of a pack that the
  // deletion log lists.
  void collect_leaving(const RefreshScan& scan, Refreshed& s) const;
  // Appends the inserts of the known cells the stages index.
  static void index_known_cells(const RefreshScan& scan, const Refreshed& s,
                                std::vector<StageInsert>& inserts);
  // Feeds the inserts to every stage of the refreshed pipeline.
  static void feed_stages(const std::vector<StageInsert>& inserts, Refreshed& s);
  // Fills the refreshed SLB, empty, with the pooled keys of every cell the stages index, in
  // ascending id order (the buffer keeps the last of them), as an open fills it.
  static void fill_slb(const RefreshScan& scan, Refreshed& s);
  // The packs of the stored cells (a damaged record in the pack it names), without the deleted
  // ones, whose texts go too.
  void group_packs(const RefreshScan& scan, Refreshed& s) const;
  // Loads or builds the graph over the scan's cells when the cell count has reached the
  // threshold (the saved graph, then a build), sharing the scan's keys.
  Status refresh_vamana(const RefreshScan& scan, Refreshed& s) const;

  // The cells of the scan that the graph indexes (none of the packs in `deleted`), sharing the
  // scan's keys.
  static PooledCells graph_cells(const RefreshScan& scan,
                                 const std::unordered_set<PackId>& deleted);
  // vamana.idx read with the pooled keys of the cells (none without the file), and what it is
  // good for at the index width `dim`: standing as it is (its nodes are exactly the cells a build
  // would index, in the same order, each built over the key the store holds for it), serving
  // the update of a build (every node the store still holds was built over its key), or nothing
  // (built over other keys than the store's, or without a key check to tell).
  Result<std::optional<VamanaIndex>> read_saved_graph(const PooledCells& pooled) const;
  enum class GraphFit : uint8_t { Stands, ServesUpdate, Unusable };
  static GraphFit fit_of_saved_graph(const VamanaIndex& saved, const PooledCells& pooled,
                                     uint64_t dim);

  Inputs in_;
};

}  // namespace quellmar
