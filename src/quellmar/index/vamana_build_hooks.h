#pragma once

// The seams of the threaded graph build (vamana_build.cc), for its tests: from how many nodes a
// build spreads over threads, how many worker threads it may start, whether the calling thread
// scores row blocks too, and a call each thread makes before it scores one. The defaults are the
// build's own behaviour. Process-wide: a test sets them before a build and puts them back after
// it; a build reads them as it begins.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "quellmar/index/vamana_index.h"

namespace quellmar {

struct VamanaBuildHooks {
  // Builds over fewer nodes stay on the calling thread.
  size_t min_parallel_nodes = VAMANA_PARALLEL_MIN_NODES;
  // Worker threads a build starts at most; starting one more fails as when the system refuses a
  // thread.
  size_t thread_starts = SIZE_MAX;
  // False: the calling thread leaves the row blocks of the scoring step to the worker threads
  // (when any started), and only waits for them.
  bool calling_thread_scores = true;
  // Called by each thread of the scoring step, worker 0 being the calling thread, before it
  // scores a row block; what it throws fails the block as the block's own exception would.
  std::function<void(size_t worker)> before_scoring;
};

VamanaBuildHooks& vamana_build_hooks();

}  // namespace quellmar
