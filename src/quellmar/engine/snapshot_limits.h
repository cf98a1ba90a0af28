#pragma once

// The restore of snapshot.h within entry size limits of the caller's choosing: internal to the
// engine's layer, for the tests and the fuzz target of the limits, which cannot afford archives
// of the real sizes. The engine and the binding restore through snapshot.h only.

#include <cstdint>
#include <string>

#include "quellmar/core/result.h"
#include "quellmar/engine/snapshot.h"

namespace quellmar {

// What a restore reads at most of an entry.
struct RestoreLimits {
  uint64_t manifest = SNAPSHOT_MANIFEST_LIMIT;
  uint64_t file = SNAPSHOT_FILE_LIMIT;
};

// restore_snapshot(in_path, target_dir) with `limits` in place of SNAPSHOT_MANIFEST_LIMIT and
// SNAPSHOT_FILE_LIMIT.
Result<SnapshotManifest> restore_snapshot(const std::string& in_path, const std::string& target_dir,
                                          const RestoreLimits& limits);

}  // namespace quellmar
