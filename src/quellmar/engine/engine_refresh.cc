// The refresh of the engine: the state built aside by the refresh builder (refresh.h), then
// installed; and the hooks that build the Vamana index for the engine's writers.

#include <algorithm>
#include <memory>

#include "quellmar/engine/engine.h"
#include "quellmar/engine/refresh.h"
#include "quellmar/index/vamana_index.h"
#include "quellmar/retrieval/slb.h"

namespace quellmar {

Status Engine::refresh() { return refresh_from(nullptr); }

Status Engine::refresh_from(std::unique_ptr<RefreshScan> opened) {
  // At an open the engine is new and is dropped when its refresh fails: its pool is taken over
  // instead of copied.
  const bool at_open = opened != nullptr;
  Refreshed s(at_open ? std::move(block_pool_) : BlockPool(block_pool_));
  const RefreshBuilder builder({.dir = path_,
                                .pool = at_open ? nullptr : &block_pool_,
                                .governance = governance_,
                                .texts = text_store_,
                                .deletions = deletion_log_,
                                .trace_wal = trace_wal_,
                                .per_token_config = per_token_config_,
                                .settings = retrieval_settings_,
                                .slb_dim = slb_->dim(),
                                .key_dim = key_dim_,
                                .vamana_active = vamana_active_,
                                .next_cell = next_cell_id_,
                                .next_pack = next_pack_id_,
                                .vamana_threshold = vamana_threshold_});
  QM_RETURN_IF_ERROR(builder.build(s, std::move(opened), scanned_));
  if (s.keep_stages) {
    // The stages take the new cells as the refresh is installed; the room they need is made
    // now, so that nothing there fails for want of memory.
    for (const auto& stage : pipeline_.stages()) {
      stage->make_room(s.inserts.size(), s.key_dim.value_or(SLB_INITIAL_DIM));
    }
  }
  // What the replay of trace.wal read is made durable before the refresh shows it.
  if (s.trace_records != 0) {
    Status st = trace_wal_.sync();
    if (!st.is_ok()) return EngineError::wal_recovery(st.error().io_error().text);
  }
  install(std::move(s));
  return Status::ok();
}

void Engine::install(Refreshed&& s) {
  block_pool_ = std::move(s.pool);
  if (s.texts) {
    text_store_ = std::move(*s.texts);
  } else {
    text_store_.take_appended(std::move(*s.appended_texts));
  }
  deletion_log_ = std::move(*s.deletions);
  slb_ = std::move(s.slb);
  key_dim_ = s.key_dim;
  if (s.keep_stages) {
    for (const auto& stage : pipeline_.stages()) {
      for (CellId cell : s.leaving) stage->remove(cell);
      stage->insert_batch(s.inserts);
    }
  } else {
    pipeline_ = std::move(s.pipeline);
    vamana_active_ = s.vamana_active;
  }
  if (s.new_directory) {
    pack_directory_ = std::move(s.directory);
  } else {
    for (const Refreshed::Run& r : s.runs) {
      pack_directory_.add_view_cells(
          r.pack, std::span<const CellId>(s.run_cells).subspan(r.begin, r.end - r.begin));
      pack_directory_.set_owner(r.pack, r.owner);
      pack_directory_.normalize(r.pack);
    }
    for (PackId pack : s.erased_packs) {
      pack_directory_.erase(pack);
      text_store_.erase(pack);
    }
  }
  retrieval_settings_ = s.settings;
  graph_threads_ = s.graph_threads;
  for (CellId cell : s.leaving) governance_.erase(cell);
  if (governance_.empty()) {
    governance_ = std::move(s.entries);  // an open: every entry is new
  } else {
    governance_.reserve(governance_.size() + s.entries.size());
    for (const auto& [cell, entry] : s.entries) governance_[cell] = entry;
  }
  packless_cells_ = std::move(s.packless_cells);
  trace_graph_ = std::move(s.trace_graph);
  next_cell_id_ = std::max(next_cell_id_, s.next_cell);
  next_pack_id_ = std::max(next_pack_id_, s.next_pack);
  s.scan->keep_for_next_refresh();
  if (s.lease) s.lease->release();
  scanned_ = std::move(s.scan);
}

// ---------------------------------------------------------------------------------------------
// Vamana activation

Status Engine::ensure_vamana() {
  QM_ASSIGN_OR_RETURN(const PooledCells pooled,
                      RefreshBuilder::read_pooled_cells(block_pool_, deletion_log_.deleted()));
  QM_ASSIGN_OR_RETURN(std::unique_ptr<VamanaIndex> built,
                      RefreshBuilder::build_graph(path_, pooled, key_dim_.value_or(SLB_INITIAL_DIM),
                                                  nullptr, graph_threads_));
  install_vamana(std::move(built));
  return Status::ok();
}

Status Engine::maybe_ensure_vamana() {
  if (vamana_active_ || block_pool_.cell_count() < vamana_threshold_) return Status::ok();
  return ensure_vamana();
}

void Engine::install_vamana(std::unique_ptr<VectorIndex> index) {
  pipeline_.add_stage(std::move(index));
  vamana_active_ = true;
}

}  // namespace quellmar
