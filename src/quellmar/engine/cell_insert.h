#pragma once

// What indexing one eligible cell hands the retrieval stages and the SLB. Internal to the engine:
// included by its sources only.

#include "quellmar/engine/engine.h"
#include "quellmar/retrieval/shared_key.h"
#include "quellmar/retrieval/slb.h"

namespace quellmar {

// Worked out before the cell's record is stored: the stored key, its pooled form (one handle for
// a plain key) and the pooled form's SLB codes.
struct Engine::CellInsert {
  SharedKey key;
  SharedKey pooled;
  SLB::Quantized codes;
};

}  // namespace quellmar
