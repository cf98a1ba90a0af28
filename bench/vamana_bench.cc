// Vamana build over 10,000 keys of width 128, and the recall@10 of its search against the flat
// index on clustered synthetic data; --json=PATH writes the median build and search times, with
// the recall, as rows of the report's Vamana table (bench_records.py).

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "bench_data.h"
#include "gbench_records.h"
#include "quellmar/index/vamana_index.h"
#include "quellmar/retrieval/flat_index.h"
#include "quellmar/retrieval/simd_distance.h"

namespace quellmar {
namespace {

constexpr size_t KEYS = 10000;
constexpr size_t DIM = 128;
constexpr const char* AREA = "Vamana build and recall";

// Each of the three iterations builds a fresh index. The inserts run with the timer paused, so
// both Google Benchmark's time and the now_us samples cover build() alone, and the median of those
// samples becomes the record.
void BM_VamanaBuild(benchmark::State& state) {
  const auto keys = bench::clustered(KEYS, DIM, bench::KEY_SEED);
  bench::dump_if_asked("vamana_keys", keys);
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    VamanaIndex index(DIM, VAMANA_MAX_DEGREE, VAMANA_ALPHA);
    // Node ids start at 1: key row i becomes node i + 1.
    for (size_t i = 0; i < keys.size(); ++i) index.insert_node(i + 1, keys[i]);
    state.ResumeTiming();
    const double t0 = bench::now_us();
    index.build();
    times.push_back(bench::now_us() - t0);
    // Reading the entry point keeps the built index from being treated as unused.
    benchmark::DoNotOptimize(index.entry_point());
  }
  bench::add_record(bench::Record(AREA,
                                  "build over " + bench::thousands(KEYS) + " keys x " +
                                      std::to_string(DIM) + " (Google Benchmark)",
                                  bench::median(times)));
  state.SetLabel(simd_level_name(active_simd_level()));
}
BENCHMARK(BM_VamanaBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument 0: clustered data; 1: plain Gaussian data.
void BM_VamanaSearchRecall(benchmark::State& state) {
  const bool gaussian = state.range(0) == 1;
  const auto keys = gaussian ? bench::clustered(KEYS, DIM, bench::KEY_SEED, 1, 1.0f)
                             : bench::clustered(KEYS, DIM, bench::KEY_SEED);
  const auto queries = gaussian ? bench::clustered(200, DIM, bench::QUERY_SEED, 1, 1.0f)
                                : bench::clustered(200, DIM, bench::QUERY_SEED);
  // Only the clustered queries are dumped, the set that matches the keys BM_VamanaBuild dumps.
  if (!gaussian) bench::dump_if_asked("vamana_queries", queries);
  VamanaIndex index(DIM, VAMANA_MAX_DEGREE, VAMANA_ALPHA);
  // The flat index holds the same ids (owner 0) and gives the exact top 10 that each Vamana answer
  // is scored against.
  FlatIndex flat;
  for (size_t i = 0; i < keys.size(); ++i) {
    index.insert_node(i + 1, keys[i]);
    flat.insert(i + 1, 0, keys[i]);
  }
  index.build();
  size_t hits = 0, asked = 0, qi = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto& q = queries[qi++ % queries.size()];
    // Only the Vamana search goes into the median; the flat search and the scoring run with the
    // timer paused.
    const double t0 = bench::now_us();
    auto got = index.search(q, 10, std::nullopt);
    times.push_back(bench::now_us() - t0);
    state.PauseTiming();
    auto want = flat.search(q, 10, std::nullopt);
    std::unordered_set<CellId> truth;
    for (const auto& h : want) truth.insert(h.cell_id);
    // hits counts Vamana results found in the exact top 10, and asked counts the size of that top
    // 10. So 9 of 10 on each of two queries gives recall 18 / 20 = 0.9.
    for (const auto& h : got) hits += truth.count(h.cell_id);
    asked += want.size();
    state.ResumeTiming();
  }
  state.counters["recall_at_10"] = double(hits) / double(asked);
  bench::add_record(bench::Record(AREA,
                                  std::string("search k=10, ") +
                                      (gaussian ? "Gaussian" : "clustered") + " (Google Benchmark)",
                                  bench::median(times))
                        .with_extra("recall_at_10", double(hits) / double(asked)));
}
// Arg(0) and Arg(1) register the clustered and the Gaussian run, each adding its own record.
BENCHMARK(BM_VamanaSearchRecall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quellmar

int main(int argc, char** argv) {
  return quellmar::bench::run_with_records("vamana_bench", argc, argv);
}
