// text_store.bin: the loader over any bytes; a text appended afterwards must load again, and so
// must every text that loaded before. The first bytes choose the bound of the ids handed out.

#include <algorithm>

#include "fuzz_util.h"
#include "quellmar/core/utf8.h"
#include "quellmar/storage/text_store.h"

using namespace quellmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PackId bound = size == 0 ? 1 : 1 + (uint64_t{data[0]} << (8 * (data[0] % 3)));
  fuzz::put_file("text_store.bin", data, size);
  const std::string& dir = fuzz::scratch_dir();
  auto store = TextStore::open(dir, bound);
  QM_FUZZ_CHECK(store.is_ok());
  const auto before = store->texts();
  for (const auto& [id, text] : before) QM_FUZZ_CHECK(id != 0 && is_valid_utf8(text));
  // The engine hands out ids past every id the file names.
  const std::pair<PackId, std::string> added{std::max(bound, store->highest_id_named() + 1),
                                             "appended after the damage"};
  QM_FUZZ_CHECK(store->append_batch(std::span(&added, 1)).is_ok());
  auto again = TextStore::open(dir, added.first + 1);
  QM_FUZZ_CHECK(again.is_ok());
  const std::string* text = again->find(added.first);
  QM_FUZZ_CHECK(text && *text == added.second);
  for (const auto& [id, t] : before) {
    QM_FUZZ_CHECK(id == added.first || (again->find(id) && *again->find(id) == t));
  }
  return 0;
}
