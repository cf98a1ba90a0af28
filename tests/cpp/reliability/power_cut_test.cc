// Power cuts: a mixed workload runs through the engine over a file system that records every
// operation with its data (power_cut_file_system.h); then the store is cut after every flush,
// rename and removal, and at random points, under each of the three rules of what a file system
// keeps. Every cut state must open, hold every effect acknowledged before the cut, hold nothing
// unacknowledged half (a pack reads whole with every layer written, or not at all), take more
// writes, and open again with all of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_peer.h"
#include "power_cut_file_system.h"
#include "quellmar/core/file_names.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/core/posix_file_system.h"
#include "quellmar/core/str_cat.h"
#include "quellmar/engine/checkpoint.h"
#include "quellmar/engine/engine.h"
#include "test_util.h"

namespace quellmar {
namespace {

using testing::CutRule;
using testing::exact_q4_values;
using testing::PowerCutFileSystem;
using testing::PowerCutReplay;
using testing::read_file;
using testing::RecordedOp;
using testing::TempDir;

constexpr size_t KEY_DIM = 8;
constexpr size_t PAYLOAD = 32;
// Small segments, so that packs roll over into new files and compaction moves records and
// deletes files; a low graph threshold, so that the graph is built and saved.
constexpr uint64_t SEGMENT_SIZE = 2048;
constexpr uint64_t VAMANA_THRESHOLD = 48;
constexpr const char* ENGINE_DIR = "engine";
constexpr const char* SNAPSHOT_FILE = "snapshot.tar";
constexpr const char* CHECKPOINT_ROOT = "checkpoints";
constexpr const char* CHECKPOINT_LABEL = "agent";

constexpr size_t NEVER = SIZE_MAX;

bool by(size_t at, size_t cut) { return at != NEVER && at <= cut; }

// What the workload did, each effect with the index of the operation at which its call returned
// (NEVER: the call did not return, or the effect is not acknowledged by it).
struct Ledger {
  struct Pack {
    OwnerId owner = 0;
    std::vector<LayerPayload> layers;
    size_t acked = NEVER;
    // Its texts in the order they were written, each with its acknowledgement.
    std::vector<std::pair<std::string, size_t>> texts;
    size_t delete_begun = NEVER;
    size_t deleted = NEVER;
    // View keys added: how many, acknowledged when.
    std::vector<std::pair<uint64_t, size_t>> views;
  };
  struct Edge {
    PackId a = 0;
    PackId b = 0;
    EdgeType type = EdgeType::Follows;
    size_t acked = NEVER;
  };
  struct Cell {
    CellId id = 0;
    OwnerId owner = 0;
    LayerIdx layer = 0;
    std::vector<float> key, value;
    std::optional<CellId> parent;
    size_t acked = NEVER;
  };
  struct Lora {
    SynapticEntry entry;
    size_t acked = NEVER;
  };
  struct Scheduled {
    ScheduledEntry entry;
    size_t acked = NEVER;
    size_t cancel_begun = NEVER;
    size_t cancelled = NEVER;
  };
  struct Archive {
    std::string name;   // relative to the root
    std::string bytes;  // as written
    size_t acked = NEVER;
  };
  // The ids handed out by the time a call returned: none of them may be handed out again.
  struct Ids {
    size_t at = 0;
    PackId next_pack = 0;
    CellId next_cell = 0;
  };

  std::map<PackId, Pack> packs;
  std::vector<Edge> edges;
  std::vector<Cell> cells;
  std::vector<Lora> loras;
  std::vector<Scheduled> scheduled;
  std::vector<Archive> archives;
  std::vector<Ids> ids;
};

std::vector<float> Key(uint64_t seed) { return exact_q4_values(seed, KEY_DIM); }

PackWrite PackFor(PackId id, size_t layers, bool with_text) {
  PackWrite w;
  w.owner = 1 + id % 3;
  w.retrieval_key = Key(id);
  for (size_t l = 0; l < layers; ++l) {
    w.layer_payloads.push_back(
        {static_cast<LayerIdx>(l), exact_q4_values(id * 16 + l, PAYLOAD * (1 + l % 2))});
  }
  w.salience = 30.0f;
  if (with_text) w.text = str_cat("text of pack ", id);
  return w;
}

SynapticEntry LoraEntry(uint64_t id) {
  SynapticEntry e;
  e.id = id;
  e.owner = 1 + id % 2;
  e.rank = 1;
  e.d_model = 3;
  e.scale = 0x3c00;
  e.last_used = id * 7;
  e.quality = 0.25f * static_cast<float>(id);
  e.lora_a = {static_cast<uint16_t>(id), 2, 3};
  e.lora_b = {4, 5, static_cast<uint16_t>(id + 9)};
  return e;
}

bool SameLora(const SynapticEntry& a, const SynapticEntry& b) {
  return a.id == b.id && a.owner == b.owner && a.rank == b.rank && a.d_model == b.d_model &&
         a.scale == b.scale && a.last_used == b.last_used && a.quality == b.quality &&
         a.lora_a == b.lora_a && a.lora_b == b.lora_b;
}

std::string LayersText(const std::vector<LayerPayload>& layers) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < layers.size(); ++i) out << (i ? ", " : "") << layers[i].layer_idx;
  out << "]";
  return out.str();
}

bool SameLayers(const std::vector<LayerPayload>& got, const std::vector<LayerPayload>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].layer_idx != want[i].layer_idx || got[i].data != want[i].data) return false;
  }
  return true;
}

Result<std::unique_ptr<Engine>> OpenPlain(const std::string& dir) {
  return Engine::open(dir, VAMANA_THRESHOLD, SEGMENT_SIZE);
}

// ---------------------------------------------------------------------------------------------
// The workload

// Drives the engine under `root` through every kind of write, keeping the ledger: the first
// phase writes plainly (single and batch packs, texts, view keys, edges, cells, LoRA entries,
// scheduled actions, deletions, a compaction, the graph, a snapshot and a checkpoint), the
// second reopens with a write buffer, the third reopens and writes and compacts again.
class Workload {
 public:
  Workload(PowerCutFileSystem& fs, std::string root)
      : fs_(fs), root_(std::move(root)), dir_(root_ + "/" + ENGINE_DIR) {}

  void Run() {
    Phase(OpenPlain(dir_), [&] { PlainWrites(); });
    Phase(Engine::open_with_write_buffer(dir_, 3, 0), [&] { BufferedWrites(); });
    Phase(OpenPlain(dir_), [&] { LaterWrites(); });
  }

  Ledger ledger;

 private:
  size_t Now() const { return fs_.ops(); }

  void Phase(Result<std::unique_ptr<Engine>> opened, const std::function<void()>& body) {
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    engine_ = std::move(opened).value();
    body();
    engine_.reset();
  }

  void Ids() {
    EngineTestPeer peer(*engine_);
    ledger.ids.push_back({Now(), peer.next_pack_id(), peer.next_cell_id()});
  }

  // Enters a pack about to be written in the ledger, not yet acknowledged.
  void Enter(PackId id, const PackWrite& w) {
    Ledger::Pack& p = ledger.packs[id];
    p.owner = w.owner;
    p.layers = w.layer_payloads;
    if (w.text) p.texts.push_back({*w.text, NEVER});
    unacknowledged_.push_back(id);
  }

  // After a pack write returned: without a write buffer its packs are acknowledged; with one,
  // every pack queued so far is, once the queue is empty again.
  void Acknowledge() {
    const WriteBuffer* queue = EngineTestPeer(*engine_).write_buffer();
    if (queue != nullptr && !queue->entries.empty()) return;
    for (PackId id : unacknowledged_) {
      Ledger::Pack& p = ledger.packs[id];
      p.acked = Now();
      for (auto& t : p.texts) t.second = Now();
    }
    unacknowledged_.clear();
    Ids();
  }

  PackId WritePack(size_t layers, bool text) {
    const PackId id = EngineTestPeer(*engine_).next_pack_id();
    PackWrite w = PackFor(id, layers, text);
    Enter(id, w);
    auto got = engine_->mem_write_pack(std::move(w));
    EXPECT_TRUE(got.is_ok() && *got == id);
    Acknowledge();
    return id;
  }

  std::vector<PackId> WriteBatch(size_t n) {
    const PackId first = EngineTestPeer(*engine_).next_pack_id();
    std::vector<PackWrite> batch;
    std::vector<PackId> ids;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(first + i);
      batch.push_back(PackFor(ids.back(), 2 + i % 3, i % 2 == 0));
      Enter(ids.back(), batch.back());
    }
    EXPECT_TRUE(engine_->mem_write_batch_packs(std::move(batch)).is_ok());
    Acknowledge();
    return ids;
  }

  void SetText(PackId id, const std::string& text) {
    Ledger::Pack& p = ledger.packs[id];
    p.texts.push_back({text, NEVER});
    const size_t i = p.texts.size() - 1;
    EXPECT_TRUE(engine_->set_pack_texts({{id, text}}).is_ok());
    p.texts[i].second = Now();
  }

  void Delete(PackId id) {
    Ledger::Pack& p = ledger.packs[id];
    p.delete_begun = Now();
    EXPECT_TRUE(engine_->delete_pack(id).is_ok());
    p.deleted = Now();
  }

  void ViewKeys(PackId id, uint64_t n) {
    std::vector<std::vector<float>> keys;
    for (uint64_t i = 0; i < n; ++i) keys.push_back(Key(id * 5 + i + 100));
    EXPECT_TRUE(engine_->add_view_keys(id, keys).is_ok());
    ledger.packs[id].views.push_back({n, Now()});
    Ids();
  }

  void Edge(PackId a, PackId b, EdgeType type) {
    EXPECT_TRUE(engine_->add_pack_edge(a, b, type).is_ok());
    ledger.edges.push_back({a, b, type, Now()});
  }

  CellId Cell(uint64_t seed, std::optional<CellId> parent) {
    Ledger::Cell c;
    c.owner = 7;
    c.layer = static_cast<LayerIdx>(seed % 4);
    c.key = Key(seed + 200);
    c.value = exact_q4_values(seed + 300, PAYLOAD);
    c.parent = parent;
    auto id = engine_->mem_write(c.owner, c.layer, c.key, c.value, 20.0f, parent);
    EXPECT_TRUE(id.is_ok());
    c.id = id.is_ok() ? *id : 0;
    c.acked = Now();
    ledger.cells.push_back(c);
    Ids();
    return c.id;
  }

  void Lora(uint64_t id) {
    const SynapticEntry e = LoraEntry(id);
    EXPECT_TRUE(engine_->synaptic().append(e).is_ok());
    ledger.loras.push_back({e, Now()});
  }

  uint64_t Schedule(int64_t at, OwnerId owner, float threshold) {
    auto id = engine_->schedule().add(UnixTime{at, 0}, owner, threshold);
    EXPECT_TRUE(id.is_ok());
    ledger.scheduled.push_back(
        {ScheduledEntry{id.is_ok() ? *id : 0, UnixTime{at, 0}, owner, threshold}, Now()});
    return id.is_ok() ? *id : 0;
  }

  void Cancel(uint64_t id) {
    auto it = std::find_if(ledger.scheduled.begin(), ledger.scheduled.end(),
                           [&](const Ledger::Scheduled& s) { return s.entry.id == id; });
    ASSERT_NE(it, ledger.scheduled.end());
    it->cancel_begun = Now();
    EXPECT_TRUE(engine_->schedule().cancel(id).is_ok());
    it->cancelled = Now();
  }

  void Compact() {
    auto report = engine_->compact();
    ASSERT_TRUE(report.is_ok()) << report.error().message();
    compacted_ += report->segments_compacted;
    moved_ += report->cells_moved;
  }

  void Snapshot() {
    const std::string name = SNAPSHOT_FILE;
    ASSERT_TRUE(engine_->snapshot(root_ + "/" + name).is_ok());
    ledger.archives.push_back({name, read_file(root_ + "/" + name), Now()});
  }

  void Checkpoint() {
    CheckpointRepository repo(root_ + "/" + CHECKPOINT_ROOT);
    auto info = repo.save(CHECKPOINT_LABEL,
                          [&](const std::string& path) { return engine_->snapshot(path); });
    ASSERT_TRUE(info.is_ok()) << info.error().message();
    const std::string name = info->path.substr(root_.size() + 1);
    ledger.archives.push_back({name, read_file(info->path), Now()});
  }

  void PlainWrites() {
    std::vector<PackId> p;
    for (size_t i = 0; i < 6; ++i) p.push_back(WritePack(2 + i % 3, i % 2 == 0));
    for (PackId id : WriteBatch(4)) p.push_back(id);
    SetText(p[1], "a changed text");
    SetText(p[2], "another changed text");
    ViewKeys(p[0], 2);
    Edge(p[0], p[1], EdgeType::Follows);
    Edge(p[2], p[3], EdgeType::Supports);
    const CellId first = Cell(1, std::nullopt);
    Cell(2, first);
    Lora(1);
    Lora(2);
    Schedule(1900000000, 1, 15.0f);
    const uint64_t second = Schedule(1900000100, 2, 25.0f);
    Schedule(1900000200, 3, 35.0f);
    Cancel(second);
    for (size_t i = 0; i < 4; ++i) p.push_back(WritePack(3, true));
    // Most packs of the first segments go, so that compaction moves the rest and deletes files.
    for (size_t i : {3, 4, 5, 6, 7}) Delete(p[i]);
    Compact();
    if (!engine_->has_vamana()) {
      EXPECT_TRUE(engine_->ensure_vamana().is_ok());
    }
    EXPECT_TRUE(engine_->has_vamana());
    Snapshot();
    Checkpoint();
    WritePack(2, true);
    first_phase_packs_ = p;
  }

  void BufferedWrites() {
    for (size_t i = 0; i < 7; ++i) WritePack(2, i % 2 == 1);
    EXPECT_TRUE(engine_->flush_buffer().is_ok());
    Acknowledge();
    const std::vector<PackId> batch = WriteBatch(2);
    SetText(batch[0], "text of a batch pack, changed");
    Edge(first_phase_packs_[0], batch[1], EdgeType::Contradicts);
    EXPECT_TRUE(engine_->flush_buffer().is_ok());
    Acknowledge();
  }

  void LaterWrites() {
    std::vector<PackId> p;
    for (size_t i = 0; i < 3; ++i) p.push_back(WritePack(3, i != 1));
    Delete(first_phase_packs_[8]);
    Delete(first_phase_packs_[9]);
    Compact();
    Schedule(1900000300, 2, 45.0f);
    Lora(3);
    Cell(3, std::nullopt);
    ViewKeys(p[0], 1);
    Edge(p[1], p[2], EdgeType::CausedBy);
    EXPECT_GT(compacted_, 0u) << "no compaction deleted a segment";
    EXPECT_GT(moved_, 0u) << "no compaction moved a record";
  }

  PowerCutFileSystem& fs_;
  std::string root_;
  std::string dir_;
  std::unique_ptr<Engine> engine_;
  std::vector<PackId> unacknowledged_;
  std::vector<PackId> first_phase_packs_;
  uint64_t compacted_ = 0;
  uint64_t moved_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The checks

struct Finding {
  enum class Kind {
    OpenFailed,   // the store does not open
    Lost,         // an acknowledged effect is gone or reads otherwise
    PartialPack,  // a pack reads as whole with other layers than written
    HalfThere,    // something unacknowledged reads otherwise than written
    Reused,       // an id handed out before the cut is handed out again
    Failed,       // a write after the cut failed
  };
  Kind kind;
  std::string text;
};

class CutCheck {
 public:
  // The ledger's view of a cut after the first `cut` operations of the record, with the store
  // as the cut left it in `root`.
  CutCheck(const Ledger& ledger, size_t cut, std::string root)
      : ledger_(ledger), cut_(cut), root_(std::move(root)), dir_(root_ + "/" + ENGINE_DIR) {}

  std::vector<Finding> Run() {
    CheckArchives();
    auto opened = OpenPlain(dir_);
    if (!opened.is_ok()) {
      Add(Finding::Kind::OpenFailed, "open: " + opened.error().message());
      return findings_;
    }
    std::unique_ptr<Engine> e = std::move(opened).value();
    CheckState(*e);
    WriteMore(*e);
    e.reset();
    opened = OpenPlain(dir_);
    if (!opened.is_ok()) {
      Add(Finding::Kind::OpenFailed, "open after writing more: " + opened.error().message());
      return findings_;
    }
    e = std::move(opened).value();
    CheckState(*e);
    return findings_;
  }

 private:
  void Add(Finding::Kind kind, std::string text) { findings_.push_back({kind, std::move(text)}); }
  bool By(size_t at) const { return by(at, cut_); }

  void CheckArchives() {
    for (const Ledger::Archive& a : ledger_.archives) {
      if (!By(a.acked)) continue;
      const std::string path = root_ + "/" + a.name;
      if (!path_exists(path)) {
        Add(Finding::Kind::Lost, "archive " + a.name + " is gone");
      } else if (read_file(path) != a.bytes) {
        Add(Finding::Kind::Lost, "archive " + a.name + " is not the one written");
      }
    }
  }

  void CheckPacks(Engine& e) {
    for (const auto& [id, p] : ledger_.packs) {
      const bool required = By(p.acked) && !By(p.delete_begun);
      const bool present = e.pack_directory().contains(id);
      if (By(p.deleted)) {
        if (present) Add(Finding::Kind::Lost, str_cat("deleted pack ", id, " is back"));
        continue;
      }
      if (!present) {
        if (required) Add(Finding::Kind::Lost, str_cat("pack ", id, " is gone"));
        continue;
      }
      auto got = e.load_pack_by_id(id);
      if (!got.is_ok()) {
        if (required) {
          Add(Finding::Kind::Lost, str_cat("pack ", id, " fails to load: ", got.error().message()));
        }
        continue;
      }
      if (got->owner != p.owner || !SameLayers(got->layers, p.layers)) {
        Add(required ? Finding::Kind::Lost : Finding::Kind::PartialPack,
            str_cat("pack ", id, " reads whole with layers ", LayersText(got->layers), " of ",
                    LayersText(p.layers), " (owner ", got->owner, ")"));
      }
      CheckText(id, p, got->text);
      uint64_t views_required = 0, views_written = 0;
      for (const auto& [n, at] : p.views) {
        views_written += n;
        if (By(at)) views_required += n;
      }
      auto views = e.view_count(id);
      if (!views.is_ok() || *views < views_required || *views > views_written) {
        Add(Finding::Kind::Lost, str_cat("pack ", id, " has ", views.is_ok() ? *views : 0,
                                         " view keys, ", views_required, " acknowledged"));
      }
    }
    for (const auto& [id, cells] : e.pack_directory().packs()) {
      if (!ledger_.packs.count(id)) Add(Finding::Kind::HalfThere, str_cat("unknown pack ", id));
    }
  }

  // The text must be the last acknowledged one or one written after it; with none acknowledged,
  // none or any written.
  void CheckText(PackId id, const Ledger::Pack& p, const std::optional<std::string>& text) {
    size_t from = 0;
    bool acked = false;
    for (size_t i = 0; i < p.texts.size(); ++i) {
      if (By(p.texts[i].second)) {
        from = i;
        acked = true;
      }
    }
    if (!text) {
      if (acked) Add(Finding::Kind::Lost, str_cat("pack ", id, " lost its text"));
      return;
    }
    for (size_t i = from; i < p.texts.size(); ++i) {
      if (p.texts[i].first == *text) return;
    }
    Add(acked ? Finding::Kind::Lost : Finding::Kind::HalfThere,
        str_cat("pack ", id, " has the text \"", *text, "\""));
  }

  void CheckEdges(Engine& e) {
    for (const Ledger::Edge& edge : ledger_.edges) {
      if (!By(edge.acked)) continue;
      if (!e.pack_directory().contains(edge.a) || !e.pack_directory().contains(edge.b)) continue;
      const auto type = static_cast<uint8_t>(edge.type);
      const auto from_a = e.pack_links_by_type(edge.a, type);
      const auto from_b = e.pack_links_by_type(edge.b, type);
      if (std::find(from_a.begin(), from_a.end(), edge.b) == from_a.end() ||
          std::find(from_b.begin(), from_b.end(), edge.a) == from_b.end()) {
        Add(Finding::Kind::Lost, str_cat("edge ", edge.a, " - ", edge.b, " is gone"));
      }
    }
  }

  void CheckCells(Engine& e) {
    for (const Ledger::Cell& c : ledger_.cells) {
      auto got = EngineTestPeer(e).block_pool().read_cell(c.id);
      if (!got.is_ok()) {
        if (By(c.acked)) Add(Finding::Kind::Lost, str_cat("cell ", c.id, " is gone"));
        continue;
      }
      if (got->owner != c.owner || got->layer != c.layer || got->key != c.key ||
          got->value != c.value) {
        Add(By(c.acked) ? Finding::Kind::Lost : Finding::Kind::HalfThere,
            str_cat("cell ", c.id, " reads otherwise than written"));
      }
      if (c.parent && By(c.acked)) {
        const auto out = e.trace_graph().outgoing(c.id, static_cast<uint8_t>(EdgeType::CausedBy));
        const bool linked = std::any_of(out.begin(), out.end(),
                                        [&](const TraceEdge& t) { return t.to == *c.parent; });
        if (!linked) Add(Finding::Kind::Lost, str_cat("cell ", c.id, " lost its parent edge"));
      }
    }
  }

  void CheckLoras(Engine& e) {
    for (OwnerId owner : {1, 2}) {
      auto got = e.synaptic().load_for_owner(owner);
      if (!got.is_ok()) {
        Add(Finding::Kind::Failed, "synaptic load: " + got.error().message());
        continue;
      }
      for (const Ledger::Lora& l : ledger_.loras) {
        if (l.entry.owner != owner || !By(l.acked)) continue;
        const bool there = std::any_of(
            got->begin(), got->end(), [&](const SynapticEntry& x) { return SameLora(x, l.entry); });
        if (!there) Add(Finding::Kind::Lost, str_cat("LoRA entry ", l.entry.id, " is gone"));
      }
      for (const SynapticEntry& x : *got) {
        const bool written =
            std::any_of(ledger_.loras.begin(), ledger_.loras.end(),
                        [&](const Ledger::Lora& l) { return SameLora(x, l.entry); });
        if (!written)
          Add(Finding::Kind::HalfThere, str_cat("LoRA entry ", x.id, " reads otherwise"));
      }
    }
  }

  void CheckSchedule(Engine& e) {
    const std::vector<ScheduledEntry> listed = e.list_scheduled();
    for (const Ledger::Scheduled& s : ledger_.scheduled) {
      const auto it = std::find_if(listed.begin(), listed.end(),
                                   [&](const ScheduledEntry& x) { return x.id == s.entry.id; });
      if (By(s.cancelled)) {
        if (it != listed.end()) {
          Add(Finding::Kind::Lost, str_cat("cancelled action ", s.entry.id, " is back"));
        }
      } else if (By(s.acked) && !By(s.cancel_begun) && it == listed.end()) {
        Add(Finding::Kind::Lost, str_cat("scheduled action ", s.entry.id, " is gone"));
      }
      if (it != listed.end() && !(*it == s.entry)) {
        Add(Finding::Kind::HalfThere, str_cat("scheduled action ", s.entry.id, " reads otherwise"));
      }
    }
  }

  void CheckState(Engine& e) {
    CheckPacks(e);
    CheckEdges(e);
    CheckCells(e);
    CheckLoras(e);
    CheckSchedule(e);
  }

  // Writes one of each kind and adds them to the ledger as acknowledged; ids handed out before
  // the cut must not come again.
  void WriteMore(Engine& e) {
    PackId next_pack = 0;
    CellId next_cell = 0;
    for (const Ledger::Ids& ids : ledger_.ids) {
      if (By(ids.at)) {
        next_pack = std::max(next_pack, ids.next_pack);
        next_cell = std::max(next_cell, ids.next_cell);
      }
    }
    EngineTestPeer peer(e);
    const CellId first_new_cell = peer.next_cell_id();
    if (peer.next_pack_id() < next_pack || peer.next_cell_id() < next_cell) {
      Add(Finding::Kind::Reused, str_cat("next ids ", peer.next_pack_id(), "/", peer.next_cell_id(),
                                         " below those handed out, ", next_pack, "/", next_cell));
    }
    const PackId id = peer.next_pack_id();
    PackWrite w = PackFor(id, 3, true);
    Ledger::Pack& p = ledger_.packs[id];
    p = Ledger::Pack{};
    p.owner = w.owner;
    p.layers = w.layer_payloads;
    p.texts = {{*w.text, cut_}};
    p.acked = cut_;
    auto got = e.mem_write_pack(std::move(w));
    if (!got.is_ok() || *got != id) {
      Add(Finding::Kind::Failed, "pack write after the cut failed");
      return;
    }
    for (const auto& [other, pack] : ledger_.packs) {
      if (other != id && e.pack_directory().contains(other)) {
        if (!e.add_pack_edge(id, other, EdgeType::Supports).is_ok()) {
          Add(Finding::Kind::Failed, "edge after the cut failed");
        }
        ledger_.edges.push_back({id, other, EdgeType::Supports, cut_});
        break;
      }
    }
    uint64_t highest = 0;
    for (const Ledger::Scheduled& s : ledger_.scheduled) {
      if (By(s.acked)) highest = std::max(highest, s.entry.id);
    }
    for (const ScheduledEntry& s : e.list_scheduled()) highest = std::max(highest, s.id);
    auto scheduled = e.schedule().add(UnixTime{1950000000, 0}, 1, 5.0f);
    if (!scheduled.is_ok()) {
      Add(Finding::Kind::Failed, "schedule after the cut failed: " + scheduled.error().message());
    } else {
      if (*scheduled <= highest) {
        Add(Finding::Kind::Reused,
            str_cat("scheduled action id ", *scheduled, " handed out again"));
      }
      // An id whose add the cut left unacknowledged (and its file without it) may come again.
      std::erase_if(ledger_.scheduled, [&](const Ledger::Scheduled& s) {
        return s.entry.id == *scheduled && !By(s.acked);
      });
      ledger_.scheduled.push_back(
          {ScheduledEntry{*scheduled, UnixTime{1950000000, 0}, 1, 5.0f}, cut_});
    }
    const SynapticEntry lora = LoraEntry(50);
    if (!e.synaptic().append(lora).is_ok()) Add(Finding::Kind::Failed, "LoRA append failed");
    ledger_.loras.push_back({lora, cut_});
    Ledger::Cell c;
    c.owner = 7;
    c.layer = 1;
    c.key = Key(400);
    c.value = exact_q4_values(401, PAYLOAD);
    auto cell = e.mem_write(c.owner, c.layer, c.key, c.value, 20.0f, std::nullopt);
    if (!cell.is_ok()) {
      Add(Finding::Kind::Failed, "cell write after the cut failed");
    } else {
      c.id = *cell;
      c.acked = cut_;
      ledger_.cells.push_back(c);
    }
    // The cell ids of writes the cut left unacknowledged (none of their records kept) are handed
    // out again: those cells are now others.
    const CellId end_of_new_cells = EngineTestPeer(e).next_cell_id();
    std::erase_if(ledger_.cells, [&](const Ledger::Cell& old) {
      return !By(old.acked) && old.id >= first_new_cell && old.id < end_of_new_cells;
    });
  }

  Ledger ledger_;
  size_t cut_;
  std::string root_;
  std::string dir_;
  std::vector<Finding> findings_;
};

// ---------------------------------------------------------------------------------------------
// Running the cuts

struct Recorded {
  std::vector<RecordedOp> log;
  Ledger ledger;
};

// Runs the workload under the recorder; `plant` sets a planted fault. The files it writes are
// scratch (what survives a cut is the record's to say), so their flushes are left out.
Recorded Record(const std::function<void(PowerCutFileSystem&)>& plant = nullptr) {
  TempDir root;
  PowerCutFileSystem fs(testing::no_flush_file_system(), root.path());
  if (plant) plant(fs);
  Workload work(fs, root.path());
  {
    ScopedFileSystem installed(fs);
    work.Run();
  }
  return Recorded{fs.log(), work.ledger};
}

// The cut points: after every barrier, and `random` more anywhere, ascending.
std::vector<size_t> CutPoints(const std::vector<RecordedOp>& log, size_t random, uint64_t seed) {
  std::set<size_t> cuts = {0, log.size()};
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].is_barrier()) cuts.insert(i + 1);
  }
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < random; ++i) {
    cuts.insert(std::uniform_int_distribution<size_t>(0, log.size())(rng));
  }
  return {cuts.begin(), cuts.end()};
}

struct CutReport {
  size_t cuts = 0;
  std::vector<std::string> failures;  // findings that fail the test
  std::vector<Finding::Kind> kinds;   // of every finding
};

// Cuts the record at each of `cuts` under `rule` and checks each state; under the torn rule each
// cut is tried `torn_tries` times, with other prefixes kept. Stops at the first finding with
// `first_only`.
CutReport RunCuts(const Recorded& rec, CutRule rule, const std::vector<size_t>& cuts, uint64_t seed,
                  size_t torn_tries, bool first_only = false) {
  CutReport report;
  // The cut states are scratch: what survives a cut is the record's to say.
  ScopedFileSystem scratch(testing::no_flush_file_system());
  PowerCutReplay replay(rec.log, rule);
  std::mt19937_64 rng(seed);
  const size_t tries = rule == CutRule::Torn ? torn_tries : 1;
  for (size_t cut : cuts) {
    replay.advance_to(cut);
    for (size_t t = 0; t < tries; ++t) {
      TempDir state;
      replay.materialize(state.path(), rng);
      ++report.cuts;
      const std::string where =
          str_cat(testing::cut_rule_name(rule), " cut ", cut, " of ", uint64_t{rec.log.size()},
                  cut > 0 ? " (after " + rec.log[cut - 1].describe() + ")" : std::string());
      for (const Finding& f : CutCheck(rec.ledger, cut, state.path()).Run()) {
        report.kinds.push_back(f.kind);
        report.failures.push_back(where + ": " + f.text);
      }
      if (first_only && !report.kinds.empty()) return report;
    }
  }
  return report;
}

std::string FirstOf(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < n; ++i) out += "  " + lines[i] + "\n";
  if (lines.size() > n) out += str_cat("  ... and ", uint64_t{lines.size() - n}, " more\n");
  return out;
}

class PowerCutTest : public ::testing::TestWithParam<CutRule> {
 protected:
  static void SetUpTestSuite() { recorded_ = new Recorded(Record()); }
  static void TearDownTestSuite() {
    delete recorded_;
    recorded_ = nullptr;
  }
  static Recorded* recorded_;
};

Recorded* PowerCutTest::recorded_ = nullptr;

TEST_P(PowerCutTest, EveryCutOpensAndKeepsWhatWasAcknowledged) {
  const CutRule rule = GetParam();
  const Recorded& rec = *recorded_;
  // The record holds every kind of change the cuts are about.
  auto recorded = [&](RecordedOp::Kind kind, const std::string& name) {
    return std::any_of(rec.log.begin(), rec.log.end(), [&](const RecordedOp& op) {
      return op.kind == kind &&
             (op.kind == RecordedOp::Kind::Rename ? op.to_name : op.name).starts_with(name);
    });
  };
  ASSERT_TRUE(recorded(RecordedOp::Kind::Create, "segment_000002.qmr"));
  ASSERT_TRUE(recorded(RecordedOp::Kind::Remove, "segment_"));
  ASSERT_TRUE(recorded(RecordedOp::Kind::Rename, VAMANA_FILE));
  ASSERT_TRUE(recorded(RecordedOp::Kind::Rename, SCHEDULE_FILE));
  ASSERT_TRUE(recorded(RecordedOp::Kind::Create, TEXT_STORE_FILE));
  ASSERT_TRUE(recorded(RecordedOp::Kind::Create, DELETION_LOG_FILE));
  ASSERT_TRUE(recorded(RecordedOp::Kind::Mkdir, CHECKPOINT_LABEL));
  ASSERT_EQ(rec.ledger.archives.size(), 2u);
  // The archives as written verify (a cut state's archive is checked to be these bytes).
  for (const Ledger::Archive& a : rec.ledger.archives) {
    TempDir scratch;
    testing::write_file(scratch.file("archive.tar"), a.bytes);
    QM_EXPECT_OK(restore_snapshot(scratch.file("archive.tar"), scratch.file("restored")));
  }
  const std::vector<size_t> cuts = CutPoints(rec.log, 120, 7 + static_cast<uint64_t>(rule));
  const CutReport report = RunCuts(rec, rule, cuts, 11 + static_cast<uint64_t>(rule), 3);
  EXPECT_TRUE(report.failures.empty())
      << report.failures.size() << " findings in " << report.cuts << " cuts:\n"
      << FirstOf(report.failures, 25);
}

INSTANTIATE_TEST_SUITE_P(Rules, PowerCutTest,
                         ::testing::Values(CutRule::Strict, CutRule::Journaled, CutRule::Torn),
                         [](const auto& info) { return testing::cut_rule_name(info.param); });

// The rules of what a cut keeps, on single steps: the record of each case is cut at its end and
// the files kept compared (a directory's files as "d/f"). Under the torn rule each file holds
// what the journaled rule keeps, and perhaps more of what was written: a prefix of the file as
// written.
TEST(PowerCutModel, KeepsWhatEachRuleKeeps) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> steps;
    Files strict;
    Files journaled;
  };
  auto create = [](const std::string& path, const std::string& bytes, bool flush) {
    auto fd = open_create_new(path);
    ASSERT_TRUE(fd.is_ok());
    QM_ASSERT_OK(write_all(*fd, bytes.data(), bytes.size(), path));
    if (flush) QM_ASSERT_OK(full_sync(*fd, path));
  };
  auto append = [](const std::string& path, const std::string& bytes) {
    auto fd = open_append(path, false);
    ASSERT_TRUE(fd.is_ok());
    QM_ASSERT_OK(write_all(*fd, bytes.data(), bytes.size(), path));
  };
  const Case cases[] = {
      {"a flushed file whose directory is not flushed",
       [&](const std::string& r) { create(r + "/a", "abc", true); },
       {},
       {{"a", "abc"}}},
      {"bytes written after the last flush",
       [&](const std::string& r) {
         create(r + "/a", "abc", true);
         QM_ASSERT_OK(sync_dir(r));
         append(r + "/a", "defg");
       },
       {{"a", "abc"}},
       {{"a", "abc"}}},
      {"a name made durable by another file's flush",
       [&](const std::string& r) {
         create(r + "/a", "abc", false);
         create(r + "/b", "xy", true);
       },
       {},
       {{"a", ""}, {"b", "xy"}}},
      {"a rename, then another file's flush",
       [&](const std::string& r) {
         create(r + "/a", "old", true);
         create(r + "/t", "new", true);
         QM_ASSERT_OK(sync_dir(r));
         QM_ASSERT_OK(rename_path(r + "/t", r + "/a"));
         create(r + "/c", "c", true);
       },
       {{"a", "old"}, {"t", "new"}},
       {{"a", "new"}, {"c", "c"}}},
      {"a removal without a directory flush",
       [&](const std::string& r) {
         create(r + "/a", "abc", true);
         QM_ASSERT_OK(sync_dir(r));
         QM_ASSERT_OK(remove_file(r + "/a"));
       },
       {{"a", "abc"}},
       {{"a", "abc"}}},
      {"a removal with a directory flush",
       [&](const std::string& r) {
         create(r + "/a", "abc", true);
         QM_ASSERT_OK(sync_dir(r));
         QM_ASSERT_OK(remove_file(r + "/a"));
         QM_ASSERT_OK(sync_dir(r));
       },
       {},
       {}},
      {"a directory flushed, but not its parent",
       [&](const std::string& r) {
         QM_ASSERT_OK(make_dir(r + "/d"));
         create(r + "/d/f", "f", true);
         QM_ASSERT_OK(sync_dir(r + "/d"));
       },
       {},
       {{"d/f", "f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    PowerCutFileSystem fs(testing::no_flush_file_system(), root.path());
    {
      ScopedFileSystem installed(fs);
      c.steps(root.path());
    }
    const Files written = testing::files_under(root.path());
    const std::vector<RecordedOp> log = fs.log();
    std::mt19937_64 rng(5);
    for (CutRule rule : {CutRule::Strict, CutRule::Journaled, CutRule::Torn}) {
      SCOPED_TRACE(testing::cut_rule_name(rule));
      PowerCutReplay replay(log, rule);
      replay.advance_to(log.size());
      for (int i = 0; i < 8; ++i) {
        TempDir cut;
        replay.materialize(cut.path(), rng);
        const Files kept = testing::files_under(cut.path());
        if (rule != CutRule::Torn) {
          EXPECT_EQ(kept, rule == CutRule::Strict ? c.strict : c.journaled);
          continue;
        }
        ASSERT_EQ(kept.size(), c.journaled.size());
        for (const auto& [name, bytes] : kept) {
          ASSERT_TRUE(c.journaled.count(name)) << name;
          EXPECT_TRUE(bytes.starts_with(c.journaled.at(name))) << name << ": " << bytes;
          const std::string& full = written.count(name) ? written.at(name) : bytes;
          EXPECT_TRUE(full.starts_with(bytes)) << name << ": " << bytes;
        }
      }
    }
  }
}

// The check catches a missing flush: with the record leaving out flushes that the engine makes,
// cuts find effects that were acknowledged and are gone.
TEST(PowerCutCheck, CatchesAPlantedMissingFlush) {
  struct Case {
    const char* name;
    std::function<void(PowerCutFileSystem&)> plant;
    CutRule rule;
  };
  const Case cases[] = {
      {"directory flushes", [](PowerCutFileSystem& fs) { fs.forget_dir_flushes(true); },
       CutRule::Strict},
      {"flushes of the schedule's temporary",
       [](PowerCutFileSystem& fs) { fs.forget_flushes_of("scheduled_actions.json.tmp"); },
       CutRule::Journaled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first phase holds every kind of write.
    const Recorded rec = Record(c.plant);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < rec.log.size(); ++i) {
      if (rec.log[i].is_barrier()) cuts.push_back(i + 1);
    }
    const CutReport report = RunCuts(rec, c.rule, cuts, 3, 1, /*first_only=*/true);
    ASSERT_FALSE(report.kinds.empty()) << "no cut found the missing flush";
    EXPECT_TRUE(report.kinds.front() == Finding::Kind::Lost ||
                report.kinds.front() == Finding::Kind::OpenFailed)
        << FirstOf(report.failures, 3);
  }
}

}  // namespace
}  // namespace quellmar
