#pragma once

// The records of a Google Benchmark program (bench_records.py has the schema): its benchmark
// functions add them as they run, and run_with_records, the program's main, writes them to the
// path of a `--json=PATH` argument when the benchmarks are done (nothing without one).

#include <benchmark/benchmark.h>

#include <utility>

#include "bench_util.h"

namespace quellmar::bench {

inline RecordFile*& current_record_file() {
  static RecordFile* file = nullptr;
  return file;
}

// Adds a record to the running program's file; outside run_with_records it goes nowhere.
inline void add_record(Record r) {
  if (RecordFile* file = current_record_file()) file->add(std::move(r));
}

inline int run_with_records(const char* bench, int argc, char** argv) {
  RecordFile file(bench, argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  current_record_file() = &file;
  benchmark::RunSpecifiedBenchmarks();
  current_record_file() = nullptr;
  benchmark::Shutdown();
  return 0;
}

}  // namespace quellmar::bench
