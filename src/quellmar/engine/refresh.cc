// The refresh built aside from the engine, one step at a time, and the graph build it shares
// with the engine's writers.

#include "quellmar/engine/refresh.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "quellmar/core/coding.h"
#include "quellmar/core/file_names.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/engine/engine.h"
#include "quellmar/engine/id_floor.h"
#include "quellmar/index/vamana_index.h"
#include "quellmar/retrieval/key_view.h"
#include "quellmar/storage/segment_format.h"

namespace quellmar {

namespace {

// Raises an id counter past a stored id. The counter saturates at LAST_ID + 1, where no id is
// left; an id past LAST_ID is never handed out, so it raises nothing.
void raise_past(uint64_t& next, uint64_t id) {
  if (id <= Engine::LAST_ID && next <= id) next = id + 1;
}

// How far past the ids that readable records, the id floor or the handle itself vouch for, an id
// that only a damaged record or a side file (trace.wal, deletion_log.bin, text_store.bin,
// vamana.idx) names is still taken as handed out. Such an id is one of the store's when records
// of it were dropped by a compaction that kept no id floor, or when the damaged record is the
// newest: never more than a store could ever have handed out beyond what is vouched for.
// Further off it can only be damage, and raising a counter past it could give away the id space
// for good (an id near LAST_ID would refuse every later write).
constexpr uint64_t REACH_OF_UNVOUCHED_IDS = uint64_t{1} << 40;

uint64_t reach_of(uint64_t vouched) {
  return vouched > UINT64_MAX - REACH_OF_UNVOUCHED_IDS ? UINT64_MAX
                                                       : vouched + REACH_OF_UNVOUCHED_IDS;
}

// raise_past for an id that nothing vouches for: only below the reach.
void raise_near(uint64_t& next, uint64_t id, uint64_t reach) {
  if (id < reach) raise_past(next, id);
}

float clamp_importance(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 100.0f) return 100.0f;
  return x;  // NaN stays NaN
}

// Decodes the key of a checked record into the block; returns its handle.
SharedKey decode_key_into(KeyBlock& block, const uint8_t* record) {
  const uint64_t len = record_key_len(record);
  float* at = block.append(len);
  decode_record_key_to(record, at);
  return block.share(at, len);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pass over the stored records

void RefreshScan::add(size_t i, const CellFields& r, const uint8_t* raw, bool all_keys) {
  Cell& c = cells[i];
  static_cast<CellFields&>(c) = r;  // the id is the one the pool found the record under
  c.ok = true;
  c.named = true;
  eligible += is_eligible(r);
  heads += r.pack_id != 0 && r.layer == HEAD_CELL_LAYER;
  if (!is_eligible(r) && !all_keys) return;
  const std::span<const uint8_t> key_bytes = encoded_key_bytes(raw);
  const std::string_view bytes(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
  if (r.pack_id != 0 && r.pack_id == last_pack && last_key != NO_KEY && bytes == last_key_bytes) {
    c.key = last_key;
    return;
  }
  c.key = static_cast<uint32_t>(keys.stored.size());
  const SharedKey& key = keys.stored.emplace_back(decode_key_into(*block, raw));
  // A plain key is its own pooled form.
  keys.pooled.push_back(classify_key_kind(*key) == KeyKind::Plain
                            ? SharedKey()
                            : SharedKey(quellmar::pooled_key(*key)));
  last_pack = r.pack_id;
  last_key = c.key;
  last_key_bytes.assign(bytes);
}

void RefreshScan::take(size_t i, const Cell& from) {
  cells[i] = from;
  cells[i].known = true;
  eligible += is_eligible(from);
  heads += from.pack_id != 0 && from.layer == HEAD_CELL_LAYER;
}

bool RefreshScan::extended_by(const LocationMap& locations) const {
  if (locations.size() < cells.size()) return false;
  auto it = locations.begin();
  for (const Cell& c : cells) {
    if (it->first != c.cell_id) return false;
    ++it;
  }
  return true;
}

void Refreshed::Lease::give_back(std::unique_ptr<RefreshScan>& owner) {
  if (scan_ == nullptr) return;
  RefreshScan& scan = *scan_;
  scan.cells.resize(cells_);
  scan.keys.stored.resize(stored_);
  scan.keys.pooled.resize(pooled_);
  scan.eligible = eligible_;
  scan.heads = heads_;
  std::erase_if(scan.errors, [&](const auto& e) { return e.first >= cells_; });
  // The appends' sharing of a pack's key starts afresh.
  scan.last_pack = 0;
  scan.last_key = RefreshScan::NO_KEY;
  scan.last_key_bytes.clear();
  *home_ = std::move(owner);
  scan_ = nullptr;
}

void RefreshScan::fail(size_t i, const EngineError& e) { errors.insert_or_assign(i, e); }

void RefreshScan::name_damaged(size_t i, const CellFields& fields) {
  Cell& c = cells[i];
  static_cast<CellFields&>(c) = fields;
  c.named = true;
}

void RefreshScan::add_scanned(const std::string& dir, uint32_t segment, uint64_t offset,
                              std::span<const uint8_t> bytes) {
  const size_t i = cells.size();
  cells.emplace_back();
  scanned_at.push_back(CellLocation{offset, segment});
  // Decoded as the refresh's own read would decode it; the count of cells is not known yet, so
  // every key is kept.
  if (segment != path_segment || path.empty()) {
    path = segment_path(dir, segment);
    path_segment = segment;
  }
  CellFields fields;
  Status st = decode_cell_fields(bytes.data(), bytes.size(), fields, path, offset);
  if (st.is_ok()) {
    add(i, fields, bytes.data(), /*all_keys=*/true);
  } else {
    fail(i, st.error());
    if (decode_fixed_fields(bytes.data(), bytes.size(), fields)) name_damaged(i, fields);
  }
}

bool RefreshScan::matches_locations(const LocationMap& locations) const {
  if (locations.size() != scanned_at.size()) return false;
  size_t i = 0;
  for (const auto& [id, loc] : locations) {
    if (loc.segment != scanned_at[i].segment || loc.offset != scanned_at[i].offset) return false;
    ++i;
  }
  return true;
}

void RefreshScan::name_failed_cells(const LocationMap& locations) {
  if (errors.empty()) return;
  size_t i = 0;
  for (const auto& [id, loc] : locations) cells[i++].cell_id = id;
}

void RefreshScan::keep_for_next_refresh() {
  for (Cell& c : cells) c.known = true;
  scanned_at = {};
}

namespace {

// Names the pack of every damaged record of the scan from its fixed part, where that is there.
void name_damaged_records(const BlockPool& pool, RefreshScan& scan) {
  // A damaged record still says which pack it is of when its fixed part is there: read it again
  // for that part alone (there are rarely any).
  for (const auto& [i, e] : scan.errors) {
    if (!scan.damaged(i)) continue;
    const CellLocation& loc = pool.locations().at(scan.cells[i].cell_id);
    const SegmentEntry* segment = nullptr;
    for (const SegmentEntry& entry : pool.segments()) {
      if (entry.id == loc.segment) segment = &entry;
    }
    if (segment == nullptr) continue;
    Result<UniqueFd> fd = open_read(segment->path);
    if (!fd.is_ok()) continue;
    uint8_t fixed[segment_format::FIXED_SIZE];
    Result<size_t> got = pread_some(*fd, fixed, sizeof fixed, loc.offset);
    CellFields fields;
    if (got.is_ok() && decode_fixed_fields(fixed, *got, fields)) scan.name_damaged(i, fields);
  }
}

// Reads every record `pool` stores into the scan, keeping the keys of eligible cells, or of
// every cell with `all_keys`; values are not decoded. A record that does not decode keeps what
// its fixed part still says of it (its pack), when that part is there.
void read_records(const BlockPool& pool, RefreshScan& scan, bool all_keys) {
  // Values are not decoded.
  scan.cells.resize(pool.cell_count());
  pool.read_all(
      DecodeParts::FieldsOnly,
      [&](size_t i, CellRecord& r, std::span<const uint8_t> raw) {
        const CellFields fields{r.cell_id, r.owner, r.pack_id, r.importance, r.layer, r.tier};
        scan.add(i, fields, raw.data(), all_keys);
      },
      [&](size_t i, const EngineError& e) { scan.fail(i, e); });
  scan.all_keys = all_keys;
  scan.name_failed_cells(pool.locations());
  name_damaged_records(pool, scan);
}

}  // namespace

void RefreshBuilder::take_known_records(const RefreshScan& known, const BlockPool& pool,
                                        RefreshScan& scan, bool all_keys) const {
  const LocationMap& locations = pool.locations();
  scan.cells.resize(locations.size());
  scan.keys = known.keys;  // the known cells' key indices stay those of `known`
  scan.all_keys = all_keys;
  scan.from_known = true;
  // Both lists ascend by id.
  std::vector<size_t> unread;
  size_t i = 0, j = 0;
  for (const auto& [id, loc] : locations) {
    while (j < known.cells.size() && known.cells[j].cell_id < id) ++j;
    if (j < known.cells.size() && known.cells[j].cell_id == id && known.cells[j].ok) {
      scan.take(i, known.cells[j]);
    } else {
      scan.cells[i].cell_id = id;
      unread.push_back(i);
    }
    ++i;
  }
  read_records_at(pool, unread, scan);
}

void RefreshBuilder::append_new_records(const BlockPool& pool, RefreshScan& scan) const {
  const LocationMap& locations = pool.locations();
  const size_t first = scan.cells.size();
  scan.cells.resize(locations.size());
  scan.from_known = true;
  std::vector<size_t> unread;
  unread.reserve(locations.size() - first);
  size_t i = 0;
  for (const auto& [id, loc] : locations) {
    if (i >= first) {
      scan.cells[i].cell_id = id;
      unread.push_back(i);
    }
    ++i;
  }
  read_records_at(pool, unread, scan);
}

void RefreshBuilder::read_records_at(const BlockPool& pool, std::span<const size_t> positions,
                                     RefreshScan& scan) const {
  if (positions.empty()) return;
  std::vector<CellId> ids;
  ids.reserve(positions.size());
  for (size_t i : positions) ids.push_back(scan.cells[i].cell_id);
  std::string bytes;
  std::vector<size_t> at;
  const std::vector<Status> read = pool.read_encoded_cells(ids, bytes, at);
  for (size_t k = 0; k < positions.size(); ++k) {
    const size_t i = positions[k];
    if (!read[k].is_ok()) {
      scan.fail(i, read[k].error());
      continue;
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data()) + at[k];
    CellFields fields;
    // The read checked that the record decodes.
    Status st = decode_cell_fields(raw, 4 + uint64_t{decode_u32(raw)}, fields, pool.dir(), 0);
    if (!st.is_ok()) {
      scan.fail(i, st.error());
      continue;
    }
    scan.add(i, fields, raw, scan.all_keys);
  }
  name_damaged_records(pool, scan);
  // The cells this handle wrote since its last refresh are known by their governance entries.
  for (size_t i : positions) {
    RefreshScan::Cell& c = scan.cells[i];
    c.known = in_.governance.count(c.cell_id) != 0;
  }
}

// ---------------------------------------------------------------------------------------------
// The build, step by step

Status RefreshBuilder::build(Refreshed& s, std::unique_ptr<RefreshScan> opened,
                             std::unique_ptr<RefreshScan>& kept) const {
  const bool at_open = opened != nullptr;
  QM_RETURN_IF_ERROR(s.pool.refresh());

  // The records the pool's opening scan handed over stand in for the pass when they are exactly
  // the stored ones; a refresh of an open engine takes the cells the last one read from what it
  // kept, and reads the others. Keys are kept for eligible cells, and for every cell when the
  // Vamana index may have to be built from them.
  const bool all_keys = s.pool.cell_count() >= in_.vamana_threshold;
  if (at_open && opened->matches_locations(s.pool.locations())) {
    s.scan = std::move(opened);
    s.scan->name_failed_cells(s.pool.locations());
  } else {
    const bool from_known = !at_open && kept && (kept->all_keys || !all_keys);
    if (from_known && kept->extended_by(s.pool.locations())) {
      // Nothing the last refresh read went, and every new cell comes after them (the usual case:
      // ids ascend with every write): the new cells are appended to what the engine kept, which
      // the refresh gives back as it was should it fail.
      s.scan = std::move(kept);
      s.lease.emplace(*s.scan, kept);
      append_new_records(s.pool, *s.scan);
    } else if (from_known) {
      s.scan = std::make_unique<RefreshScan>();
      take_known_records(*kept, s.pool, *s.scan, all_keys);
    } else {
      s.scan = std::make_unique<RefreshScan>();
      read_records(s.pool, *s.scan, all_keys);
      mark_known_cells(*s.scan);
    }
  }
  RefreshScan& scan = *s.scan;
  // The engine's directory lists the packs of the known cells already when they were taken from
  // the last refresh.
  s.new_directory = !scan.from_known;
  // A read that failed other than by damage (the file could not be read, not its bytes) fails
  // the refresh, whether the cell is new or known: what that record holds cannot be told, and
  // going on without it would hide the cell or shrink its pack. A refresh repeated once the
  // cause is gone completes.
  if (const EngineError* e = scan.first_undamaged_failure()) return *e;

  // Texts, deletions and the id floor are read before anything is indexed (the cells of deleted
  // packs are kept out of every index), but their failures come after the trace log's.
  Result<DeletionLog> deletions = DeletionLog::open(in_.dir);
  Result<std::optional<IdFloor>> floor = read_id_floor(in_.dir);
  vouch_ids(scan, floor.is_ok() ? *floor : std::nullopt, s);
  // The text store tells its records from damage by the pack ids handed out: those vouched for.
  // A text store that only grew is read behind what the engine read of it; any other is read
  // whole.
  std::optional<Status> texts_failed;
  if (!s.new_directory) {
    Result<std::optional<TextStore::Appended>> appended = in_.texts.read_appended(s.next_pack);
    if (appended.is_ok()) {
      s.appended_texts = std::move(*appended);
    } else {
      texts_failed = std::move(appended).error();
    }
  }
  std::optional<Result<TextStore>> texts;
  if (!s.appended_texts && !texts_failed) texts.emplace(TextStore::open(in_.dir, s.next_pack));
  QM_RETURN_IF_ERROR(replay_trace(s));
  if (texts_failed) return std::move(*texts_failed);
  if (texts && !texts->is_ok()) return std::move(*texts).error();
  if (!deletions.is_ok()) return std::move(deletions).error();
  if (!floor.is_ok()) return std::move(floor).error();
  if (texts) s.texts.emplace(std::move(*texts).value());
  s.deletions.emplace(std::move(deletions).value());

  if (std::optional<uint64_t> width = first_new_key_width(scan, s);
      width && *width != in_.slb_dim) {
    s.slb = std::make_unique<SLB>(SLB_CAPACITY, *width);
    s.key_dim = *width;
  } else {
    s.slb = std::make_unique<SLB>(SLB_CAPACITY, in_.slb_dim);
    s.key_dim = in_.key_dim;
  }
  s.settings = retrieval_settings_from_env();
  s.graph_threads = graph_threads_from_env();
  s.keep_stages = !at_open && keeps_stages(s);
  std::vector<StageInsert> inserts;
  if (!s.keep_stages) renew_pipeline(scan, s, inserts);
  index_new_cells(scan, s, inserts);
  if (!at_open) collect_leaving(scan, s);
  if (s.keep_stages) {
    // The engine's stages take the new cells as the refresh is installed.
    s.inserts = std::move(inserts);
  } else {
    index_known_cells(scan, s, inserts);
    feed_stages(inserts, s);
  }
  fill_slb(scan, s);
  group_packs(scan, s);
  if (!s.keep_stages) QM_RETURN_IF_ERROR(refresh_vamana(scan, s));
  return Status::ok();
}

void RefreshBuilder::mark_known_cells(RefreshScan& scan) const {
  if (in_.governance.empty()) return;
  for (RefreshScan::Cell& c : scan.cells) c.known = in_.governance.count(c.cell_id) != 0;
}

void RefreshBuilder::vouch_ids(const RefreshScan& scan, const std::optional<IdFloor>& floor,
                               Refreshed& s) const {
  CellId cell = in_.next_cell;
  PackId pack = std::max<PackId>(in_.next_pack, 1);
  // Every stored id stays taken, a deleted pack's and a damaged record's included: two records
  // with one id would each be read as the other's cell.
  PackId highest_pack = 0;  // of those that raise anything
  for (const RefreshScan::Cell& c : scan.cells) {
    if (!c.ok) continue;
    raise_past(cell, c.cell_id);
    if (c.pack_id <= Engine::LAST_ID) highest_pack = std::max(highest_pack, c.pack_id);
  }
  raise_past(pack, highest_pack);
  if (floor) {
    cell = std::max(cell, floor->next_cell);
    pack = std::max(pack, floor->next_pack);
  }
  s.cell_reach = reach_of(cell);
  s.pack_reach = reach_of(pack);
  for (const auto& [i, e] : scan.errors) {
    const RefreshScan::Cell& c = scan.cells[i];
    raise_near(cell, c.cell_id, s.cell_reach);
    if (c.named) raise_near(pack, c.pack_id, s.pack_reach);
  }
  s.next_cell = cell;
  s.next_pack = pack;
}

Status RefreshBuilder::replay_trace(Refreshed& s) const {
  QM_ASSIGN_OR_RETURN(std::vector<TraceRecord> replayed, in_.trace_wal.replay());
  for (const TraceRecord& r : replayed) {
    // An edge leaves a cell that this engine wrote; its id stays taken after compaction drops
    // the cell, so that a new cell never inherits the edges of a deleted one.
    raise_near(s.next_cell, r.from, s.cell_reach);
    if (r.edge_type < EDGE_TYPE_ANY) {
      s.trace_graph.add_edge(r.from, r.to, static_cast<EdgeType>(r.edge_type), r.created_at);
    }
  }
  s.trace_records = replayed.size();
  return Status::ok();
}

std::optional<uint64_t> RefreshBuilder::first_new_key_width(const RefreshScan& scan,
                                                            const Refreshed& s) {
  // From the first new cell that the SLB takes (eligible, not of a deleted pack) whose key has a
  // width (not empty, not malformed): the cell that sets key_dim when the cells are indexed.
  const CellIndexing indexing(s.deletions->deleted());
  for (const RefreshScan::Cell& c : scan.cells) {
    if (!c.ok || c.known || !indexing.in_stages(c)) continue;
    const uint64_t len = scan.pooled_key(c).size();
    if (len != 0) return len;
  }
  return std::nullopt;
}

bool RefreshBuilder::keeps_stages(const Refreshed& s) const {
  // The stages hold the cells the last refresh read, and those this handle wrote since.
  if (!s.scan->from_known || s.settings != in_.settings) return false;
  const bool graph_wanted = s.pool.cell_count() >= in_.vamana_threshold;
  return graph_wanted == in_.vamana_active;
}

void RefreshBuilder::renew_pipeline(const RefreshScan& scan, Refreshed& s,
                                    std::vector<StageInsert>& inserts) const {
  s.pipeline = retrieval_pipeline(in_.per_token_config, s.settings);
  s.vamana_active = false;
  for (const auto& stage : s.pipeline.stages()) stage->reserve(scan.eligible);
  inserts.reserve(scan.eligible);
}

void RefreshBuilder::index_new_cells(const RefreshScan& scan, Refreshed& s,
                                     std::vector<StageInsert>& inserts) {
  const CellIndexing indexing(s.deletions->deleted());
  for (const RefreshScan::Cell& c : scan.cells) {
    // Compaction keeps what no pack lists: the cell API's cells (pack id 0, whatever their
    // layer), and damaged records that name no pack (their fields read as 0).
    if (c.pack_id == 0) s.packless_cells.insert(c.cell_id);
    if (c.known) continue;
    // A damaged record stays where it is, out of every index, and a read of its cell (or of its
    // pack) reports the damage; the rest of the store opens.
    if (!c.ok || indexing.of_deleted_pack(c)) continue;
    if (indexing.in_stages(c)) {
      if (!s.key_dim && !scan.pooled_key(c).empty()) s.key_dim = scan.pooled_key(c).size();
      inserts.push_back(scan.stage_insert(c));
    }
    s.entries[c.cell_id] = GovernanceEntry{clamp_importance(c.importance), 0.0f, c.tier};
  }
}

void RefreshBuilder::collect_leaving(const RefreshScan& scan, Refreshed& s) const {
  // Of a pack deleted since the last refresh (another handle deleted it; this handle's own
  // deletions took the entries already).
  const std::unordered_set<PackId>& deleted = s.deletions->deleted();
  if (deleted != in_.deletions.deleted()) {
    const CellIndexing indexing(deleted);
    for (const RefreshScan::Cell& c : scan.cells) {
      if (c.known && indexing.of_deleted_pack(c) && in_.governance.count(c.cell_id)) {
        s.leaving.push_back(c.cell_id);
      }
    }
  }
  // Gone from the pool: another handle's compaction dropped them (of deleted packs).
  const LocationMap& now = s.pool.locations();
  if (in_.pool == nullptr || in_.pool->cell_count() == 0) return;
  auto it = now.begin();
  for (const auto& [id, loc] : in_.pool->locations()) {
    while (it != now.end() && it->first < id) ++it;
    if ((it == now.end() || it->first != id) && in_.governance.count(id)) s.leaving.push_back(id);
  }
}

void RefreshBuilder::index_known_cells(const RefreshScan& scan, const Refreshed& s,
                                       std::vector<StageInsert>& inserts) {
  // They keep their entries; they are fed to the fresh stages again, and all cells then go in
  // ascending id order, as an open feeds them.
  const CellIndexing indexing(s.deletions->deleted());
  bool any = false;
  for (const RefreshScan::Cell& c : scan.cells) {
    if (c.known && c.ok && indexing.in_stages(c)) {
      inserts.push_back(scan.stage_insert(c));
      any = true;
    }
  }
  if (any) {
    std::stable_sort(
        inserts.begin(), inserts.end(),
        [](const StageInsert& a, const StageInsert& b) { return a.cell_id < b.cell_id; });
  }
}

void RefreshBuilder::feed_stages(const std::vector<StageInsert>& inserts, Refreshed& s) {
  // Each stage takes every insert in that order, as one insert after the other would give them.
  for (const auto& stage : s.pipeline.stages()) stage->insert_batch(inserts);
}

void RefreshBuilder::fill_slb(const RefreshScan& scan, Refreshed& s) {
  const CellIndexing indexing(s.deletions->deleted());
  std::vector<SLB::Insert> inserts;
  inserts.reserve(scan.eligible);
  for (const RefreshScan::Cell& c : scan.cells) {
    if (c.ok && indexing.in_stages(c)) inserts.push_back({c.cell_id, c.owner, scan.pooled_key(c)});
  }
  s.slb->insert_all(inserts);
}

void RefreshBuilder::group_packs(const RefreshScan& scan, Refreshed& s) const {
  // One run of consecutive cells of a pack at a time. A damaged record that names its pack is
  // listed in it, so that every read of the pack reports the damage instead of returning less
  // of it. The owner of a pack is that of its last readable cell (a damaged record's owner only
  // when none reads).
  // Without a new directory, only the runs of the new cells are collected, for the engine's, and
  // those of the cell API's cells on the head layer, which the refresh alone groups (under 0).
  const bool all = s.new_directory;
  auto grouped = [all](const RefreshScan::Cell& c) {
    return c.named && belongs_to_pack(c) && (all || !c.known || c.pack_id == 0);
  };
  const size_t n = scan.cells.size();
  PackDirectory& fresh = s.directory;
  if (all) {
    fresh.reserve_cells(n);
    fresh.reserve_packs(scan.heads);
  }
  std::vector<CellId> run;
  size_t runs = 0;
  for (size_t i = 0; i < n;) {
    const RefreshScan::Cell& c = scan.cells[i];
    if (!grouped(c)) {
      ++i;
      continue;
    }
    run.clear();
    OwnerId owner = c.owner;
    bool owner_read = c.ok;
    size_t j = i;
    for (; j < n; ++j) {
      const RefreshScan::Cell& d = scan.cells[j];
      if (!grouped(d) || d.pack_id != c.pack_id) break;
      run.push_back(d.cell_id);
      if (d.ok || !owner_read) owner = d.owner;
      owner_read = owner_read || d.ok;
    }
    if (all) {
      fresh.add_view_cells(c.pack_id, run);
      fresh.set_owner(c.pack_id, owner);
    } else {
      s.runs.push_back({c.pack_id, owner, s.run_cells.size(), s.run_cells.size() + run.size()});
      s.run_cells.insert(s.run_cells.end(), run.begin(), run.end());
    }
    ++runs;
    i = j;
  }
  // Cells come in ascending id order, so a pack made of one run is sorted and free of repeats.
  if (all && runs != fresh.pack_count()) fresh.normalize();
  // The deleted packs leave the directory and the texts. Pack id 0 is no pack: an entry of it
  // deletes nothing. The engine's directory lost those this handle deleted already.
  const std::unordered_set<PackId>& deleted = s.deletions->deleted();
  for (PackId pack : deleted) {
    if (pack == 0) continue;
    if (all) {
      fresh.erase(pack);
    } else if (!in_.deletions.deleted().count(pack)) {
      s.erased_packs.push_back(pack);
    }
    if (s.texts) {
      s.texts->erase(pack);
    } else {
      s.appended_texts->texts.erase(pack);
    }
  }
  for (const Refreshed::Run& r : s.runs) {
    if (r.pack != 0 && deleted.count(r.pack)) s.erased_packs.push_back(r.pack);
  }
  // Ids that the deletion log or the text store name are never given out again either: their
  // cells may be gone (compaction drops deleted packs, a crash can leave a text without its
  // pack), and a new pack under such an id would be deleted again, or get that text, at the
  // next open.
  for (PackId pack : s.deletions->deleted()) raise_near(s.next_pack, pack, s.pack_reach);
  raise_near(s.next_pack,
             s.texts ? s.texts->highest_id_named()
                     : std::max(in_.texts.highest_id_named(), s.appended_texts->highest_named),
             s.pack_reach);
}

Status RefreshBuilder::refresh_vamana(const RefreshScan& scan, Refreshed& s) const {
  if (s.pool.cell_count() < in_.vamana_threshold) {
    // The saved graph is not read below the threshold, but the ids it names stay taken; a file
    // that does not read names none.
    Result<std::optional<CellId>> highest = VamanaIndex::highest_saved_id(in_.dir, s.cell_reach);
    if (highest.is_ok() && *highest) raise_past(s.next_cell, **highest);
    return Status::ok();
  }
  const uint64_t dim = s.key_dim.value_or(SLB_INITIAL_DIM);
  const PooledCells pooled = graph_cells(scan, s.deletions->deleted());
  QM_ASSIGN_OR_RETURN(std::optional<VamanaIndex> saved, read_saved_graph(pooled));
  if (saved) {
    for (size_t i = 0; i < saved->node_count(); ++i) {
      raise_near(s.next_cell, saved->node_cell_id(i), s.cell_reach);
    }
    switch (fit_of_saved_graph(*saved, pooled, dim)) {
      case GraphFit::Stands:
        s.pipeline.add_stage(std::make_unique<VamanaIndex>(std::move(*saved)));
        s.vamana_active = true;
        return Status::ok();
      case GraphFit::ServesUpdate:
        // The lists of the cells it shares with the store are merged with the cells written
        // since.
        break;
      case GraphFit::Unusable:
        saved.reset();
        break;
    }
  }
  QM_ASSIGN_OR_RETURN(
      std::unique_ptr<VamanaIndex> built,
      build_graph(in_.dir, pooled, dim, saved ? &*saved : nullptr, s.graph_threads));
  s.pipeline.add_stage(std::move(built));
  s.vamana_active = true;
  return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// The graph

PooledCells RefreshBuilder::graph_cells(const RefreshScan& scan,
                                        const std::unordered_set<PackId>& deleted) {
  const CellIndexing indexing(deleted);
  PooledCells pooled;
  pooled.cells.reserve(scan.cells.size());
  for (const RefreshScan::Cell& c : scan.cells) {
    if (c.ok && indexing.in_graph(c)) pooled.cells.push_back({c.cell_id, c.key});
  }
  pooled.keys = scan.keys;
  return pooled;
}

Result<PooledCells> RefreshBuilder::read_pooled_cells(const BlockPool& pool,
                                                      const std::unordered_set<PackId>& deleted) {
  RefreshScan scan;
  read_records(pool, scan, /*all_keys=*/true);
  // Damaged records stay out of the graph, as at open; a read that failed fails the build.
  if (const EngineError* e = scan.first_undamaged_failure()) return *e;
  return graph_cells(scan, deleted);
}

namespace {

constexpr size_t KEY_PREFETCH_AHEAD = 12;

}  // namespace

Result<std::optional<VamanaIndex>> RefreshBuilder::read_saved_graph(
    const PooledCells& pooled) const {
  const std::vector<PooledCells::Cell>& cells = pooled.cells;
  // The pooled key of a cell id: the file lists its nodes in ascending id order, like `cells`,
  // so a cursor that moves forward finds each in turn.
  size_t cursor = 0;
  auto lookup = [&](CellId id) -> const SharedKey* {
    if (cursor >= cells.size() || cells[cursor].id > id) {
      cursor = static_cast<size_t>(
          std::lower_bound(cells.begin(), cells.end(), id,
                           [](const PooledCells::Cell& c, CellId v) { return c.id < v; }) -
          cells.begin());
    }
    while (cursor < cells.size() && cells[cursor].id < id) ++cursor;
    // The keys lie apart in memory: the one a few cells on starts loading now.
    if (cursor + KEY_PREFETCH_AHEAD < cells.size()) {
      __builtin_prefetch(pooled.pooled_key(cells[cursor + KEY_PREFETCH_AHEAD])->data());
    }
    if (cursor < cells.size() && cells[cursor].id == id) return &pooled.pooled_key(cells[cursor]);
    return nullptr;
  };
  return VamanaIndex::load(in_.dir, lookup);
}

RefreshBuilder::GraphFit RefreshBuilder::fit_of_saved_graph(const VamanaIndex& saved,
                                                            const PooledCells& pooled,
                                                            uint64_t dim) {
  // A graph is only as good as the keys it was built over. One whose check finds another key
  // under a node's id than the store holds (the id named another cell when it was saved), or
  // that has no check to go by, neither stands nor serves an update: it is built again.
  if (saved.key_check() != VamanaIndex::KeyCheck::Matched) return GraphFit::Unusable;
  // Records never change once written, so a graph saved over exactly the cells a build would
  // index, in the same order, is the graph that build would make: it stands as it is. Any other
  // graph is not (it may hold cells of packs deleted since, or lack cells): it is rebuilt.
  const std::vector<PooledCells::Cell>& cells = pooled.cells;
  size_t j = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const PooledCells::Cell& c = cells[i];
    if (i + KEY_PREFETCH_AHEAD < cells.size()) {
      __builtin_prefetch(pooled.pooled_key(cells[i + KEY_PREFETCH_AHEAD])->data());
    }
    if (pooled.pooled_key(c)->size() != dim) continue;
    if (j >= saved.node_count() || saved.node_cell_id(j) != c.id) return GraphFit::ServesUpdate;
    ++j;
  }
  return j == saved.node_count() && saved.dim() == dim ? GraphFit::Stands : GraphFit::ServesUpdate;
}

Result<std::unique_ptr<VamanaIndex>> RefreshBuilder::build_graph(const std::string& dir,
                                                                 const PooledCells& pooled,
                                                                 uint64_t dim,
                                                                 const VamanaIndex* saved,
                                                                 size_t threads) {
  auto index = std::make_unique<VamanaIndex>(dim, VAMANA_MAX_DEGREE, VAMANA_ALPHA);
  for (const PooledCells::Cell& c : pooled.cells) {
    const SharedKey& key = pooled.pooled_key(c);
    if (key->size() == dim) index->insert_node(c.id, key);
  }
  if (saved == nullptr || !index->build_reusing(*saved, threads)) index->build(threads);
  QM_RETURN_IF_ERROR(index->save(dir));
  return index;
}

}  // namespace quellmar
