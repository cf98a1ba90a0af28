/*
 * Turns environment variables into the per-token retriever's settings, the thread count of a graph
 * build, and a two-stage retrieval pipeline. Both numeric variables go through one parser that
 * accepts only an unsigned decimal; a zero or unparsable value falls back to a default.
 * retrieval_settings_from_env feeds retrieval_pipeline, and engine_config_from_env chains the two.
 */
#include "quellmar/engine/env_settings.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "quellmar/retrieval/flat_index.h"

namespace quellmar {

namespace {

// The value of a numeric setting: decimal digits with at most one leading "+", the whole text,
// no more than 2^64 - 1; none for anything else (a null text included).
std::optional<uint64_t> parse_setting_number(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view s(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses the digit when v * 10 + d would pass 2^64 - 1: at v = 1844674407370955161, d = 5 is
    // accepted and gives exactly UINT64_MAX, while d = 6 returns none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

uint64_t parse_int8_tier_capacity(const char* value) {
  const std::optional<uint64_t> v = parse_setting_number(value);
  return !v || *v == 0 ? DEFAULT_INT8_TIER_CAPACITY : *v;
}

size_t parse_graph_threads(const char* value, size_t cores) {
  // A core count of 0 is treated as 1, so the result is never 0.
  cores = std::max<size_t>(cores, 1);
  const std::optional<uint64_t> v = parse_setting_number(value);
  // The value is capped at the core count: with 8 cores, "3" gives 3, "16" gives 8, and "0" or
  // "abc" give 8.
  return !v || *v == 0 ? cores : static_cast<size_t>(std::min<uint64_t>(*v, cores));
}

size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

size_t graph_threads_from_env() {
  return parse_graph_threads(std::getenv("QMR_GRAPH_THREADS"), hardware_threads());
}

bool parse_per_token_eager(const char* value) {
  if (value == nullptr) return false;
  std::string_view s(value);
  // Only these two exact spellings turn eager on; "TRUE", "yes" or "2" leave it off.
  return s == "1" || s == "true";
}

RetrievalSettings retrieval_settings_from_env() {
  RetrievalSettings s;
  s.int8_tier_capacity = parse_int8_tier_capacity(std::getenv("QMR_INT8_TIER_CAPACITY"));
  s.eager = parse_per_token_eager(std::getenv("QMR_PER_TOKEN_EAGER"));
  // When eager is on, the capacity read from QMR_INT8_TIER_CAPACITY is discarded and the default
  // used instead.
  if (s.eager) s.int8_tier_capacity = DEFAULT_INT8_TIER_CAPACITY;
  return s;
}

RetrievalPipeline retrieval_pipeline(const PerTokenConfig& config,
                                     const RetrievalSettings& settings) {
  RetrievalPipeline pipeline(2);
  // The per-token retriever is added first and the flat index second, so the pipeline holds its
  // stages in that order.
  pipeline.add_stage(std::make_unique<PerTokenRetriever>(PerTokenAggregation::TopNMean, config,
                                                         TOKEN_CACHE_CAPACITY,
                                                         settings.int8_tier_capacity,
                                                         settings.eager));
  pipeline.add_stage(std::make_unique<FlatIndex>());
  return pipeline;
}

RetrievalPipeline engine_config_from_env(const PerTokenConfig& config) {
  return retrieval_pipeline(config, retrieval_settings_from_env());
}

}  // namespace quellmar
