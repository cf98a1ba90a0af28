/*
 * Keeps three maps in step: pack to its cell list, cell back to its pack, and pack to its owner.
 * insert replaces a pack and sorts and de-duplicates its list at once, while add_view_cells only
 * appends, so a run of appends must be followed by normalize before a list is read as ascending.
 * erase and insert clear the back-references of the cells a pack listed.
 */
#include "quellmar/engine/pack_directory.h"

#include <algorithm>
#include <unordered_set>

namespace quellmar {

void PackDirectory::insert(PackId pack, std::vector<CellId> cells, OwnerId owner) {
  if (auto it = packs_.find(pack); it != packs_.end()) {
    // Clears the old list's back-references first; a cell that is also in the new list is pointed
    // at the pack again below.
    for (CellId c : it->second) cell_to_pack_.erase(c);
    packs_.erase(it);
  }
  // Each id once, ascending.
  std::vector<CellId> kept = std::move(cells);
  if (!std::is_sorted(kept.begin(), kept.end())) std::sort(kept.begin(), kept.end());
  // unique only merges adjacent repeats, so it relies on the sort: {5,3,5} becomes {3,5,5}, then
  // {3,5}.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  for (CellId c : kept) cell_to_pack_[c] = pack;
  packs_[pack] = std::move(kept);
  pack_owner_[pack] = owner;
}

void PackDirectory::add_view_cells(PackId pack, CellId cell) {
  // A cell appended twice is listed twice until normalize runs.
  packs_[pack].push_back(cell);
  cell_to_pack_[cell] = pack;
}

void PackDirectory::add_view_cells(PackId pack, std::span<const CellId> cells) {
  std::vector<CellId>& list = packs_[pack];
  list.insert(list.end(), cells.begin(), cells.end());
  for (CellId c : cells) cell_to_pack_[c] = pack;
}

void PackDirectory::normalize() {
  for (auto& [pack, cells] : packs_) {
    if (!std::is_sorted(cells.begin(), cells.end())) std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  }
}

void PackDirectory::normalize(PackId pack) {
  auto it = packs_.find(pack);
  if (it == packs_.end()) return;
  std::vector<CellId>& cells = it->second;
  if (!std::is_sorted(cells.begin(), cells.end())) std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

void PackDirectory::erase(PackId pack) {
  // The owner is dropped even when the pack has no cell list, as after set_owner alone.
  pack_owner_.erase(pack);
  auto it = packs_.find(pack);
  if (it == packs_.end()) return;
  for (CellId c : it->second) cell_to_pack_.erase(c);
  packs_.erase(it);
}

const std::vector<CellId>* PackDirectory::cells(PackId pack) const {
  auto it = packs_.find(pack);
  return it == packs_.end() ? nullptr : &it->second;
}

const PackId* PackDirectory::pack_of(CellId cell) const {
  auto it = cell_to_pack_.find(cell);
  return it == cell_to_pack_.end() ? nullptr : &it->second;
}

const OwnerId* PackDirectory::owner_of(PackId pack) const {
  auto it = pack_owner_.find(pack);
  return it == pack_owner_.end() ? nullptr : &it->second;
}

}  // namespace quellmar
