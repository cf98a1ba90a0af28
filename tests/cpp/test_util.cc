/*
 * Helpers shared by tests: a temporary directory that is deleted on destruction, and file faults
 * injected through a global hook. It also has whole-file byte helpers and a check that bytes a
 * repair cut from a file survive in its ".cut-" copies, plus seeded random data and records whose
 * fields all derive from their id. The fault list and its hit counters are file-level globals that
 * with_file_faults resets on entry, so a nested call would replace the outer call's faults.
 */
#include "test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quellmar::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmr-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, so afterwards tmpl holds the name
  // of the directory it created.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// g_seen runs parallel to g_faults: g_seen[i] counts the operations that matched fault i so far.
std::vector<FileFault> g_faults;
std::vector<int> g_seen;

int fail_nth(FileOp op, const std::string& path) {
  for (size_t i = 0; i < g_faults.size(); ++i) {
    const FileFault& f = g_faults[i];
    // A fault matches on operation kind and substring of the path. Its counter advances only on a
    // match, and only the nth match fails: with nth = 2, the first matching call passes, the
    // second gets EIO and the third passes. Faults after the one that fires are not counted for
    // that call.
    if (op == f.op && path.find(f.file) != std::string::npos && ++g_seen[i] == f.nth) return EIO;
  }
  return 0;
}

}  // namespace

bool with_file_faults(std::vector<FileFault> faults, const std::function<void()>& body) {
  g_faults = std::move(faults);
  g_seen.assign(g_faults.size(), 0);
  set_file_fault_hook(&fail_nth);
  body();
  // The hook is cleared before counts are checked, so file operations after body run normally.
  set_file_fault_hook(nullptr);
  for (size_t i = 0; i < g_faults.size(); ++i) {
    // A fault whose count never reached nth means body did not perform the operation it was meant
    // to break.
    if (g_seen[i] < g_faults[i].nth) return false;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void truncate_file(const std::string& path, uint64_t size) {
  std::filesystem::resize_file(path, size);
}

namespace {

// The files that keep what was cut off `name`, with the offset each names.
std::vector<std::pair<uint64_t, std::string>> cut_copies(const std::string& dir,
                                                         const std::string& name) {
  std::vector<std::pair<uint64_t, std::string>> out;
  const std::string prefix = name + ".cut-";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    // strtoull reads only the leading digits after the prefix, so "<name>.cut-120.1" yields offset
    // 120.
    out.emplace_back(std::strtoull(file.c_str() + prefix.size(), nullptr, 10), e.path().string());
  }
  return out;
}

}  // namespace

size_t cut_files(const std::string& dir, const std::string& name) {
  return cut_copies(dir, name).size();
}

std::string lost_bytes(const std::string& dir, const std::string& name, const std::string& before) {
  const std::string now = read_file(dir + "/" + name);
  const auto copies = cut_copies(dir, name);
  // The file holds `before` up to the first cut (bytes appended since may follow it).
  size_t kept = std::min(now.size(), before.size());
  // Bytes from the earliest cut onward may legitimately differ. With before 100 bytes long, now 60
  // long and a cut at 40, kept is 40.
  for (const auto& [offset, path] : copies) kept = std::min<size_t>(kept, offset);
  if (now.compare(0, kept, before, 0, kept) != 0) return name + " was changed in place";
  // Mark what the file and its cut copies hold, each compared byte for byte.
  std::vector<bool> held(before.size(), false);
  // Bytes below kept are vouched for by the file itself.
  std::fill(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(kept), true);
  for (const auto& [offset, path] : copies) {
    const std::string copy = read_file(path);
    // The compare is limited to before.size() - offset bytes, so a copy running past the end of
    // before fails here. This keeps offset + i below before.size() in the loop that follows.
    if (offset > before.size() || before.compare(offset, copy.size(), copy) != 0) {
      return path + " holds bytes that were not in " + name;
    }
    for (size_t i = 0; i < copy.size(); ++i) held[offset + i] = true;
  }
  // The first unheld index is reported. Trailing bytes appended to the file after before's end are
  // never checked.
  const auto gap = std::find(held.begin(), held.end(), false);
  if (gap == held.end()) return "";
  return name + ": byte " + std::to_string(gap - held.begin()) + " of " +
         std::to_string(before.size()) + " is gone";
}

std::vector<float> uniform_values(std::mt19937& rng, size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(n);
  for (float& x : out) x = dist(rng);
  return out;
}

std::vector<std::vector<float>> normal_rows(std::mt19937& rng, size_t n, size_t width) {
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> rows(n, std::vector<float>(width));
  for (auto& r : rows) {
    for (float& v : r) v = normal(rng);
  }
  return rows;
}

std::vector<std::vector<float>> random_keys(size_t n, size_t width, int spread, uint32_t seed) {
  std::mt19937 rng(seed);
  // A spread of zero or less switches to standard normal values.
  if (spread <= 0) return normal_rows(rng, n, width);
  std::uniform_int_distribution<int> whole(-spread, spread);
  std::vector<std::vector<float>> keys(n, std::vector<float>(width));
  for (auto& k : keys) {
    for (float& x : k) x = static_cast<float>(whole(rng));
  }
  return keys;
}

std::vector<float> exact_q4_values(uint64_t seed, size_t n) {
  std::vector<float> v(n);
  // With seed 1, i = 0 gives 7 % 15 - 7 = 0 and i = 1 gives 10 - 7 = 3. Results always lie in [-7,
  // 7].
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((seed * 7 + i * 3) % 15) - 7.0f;
  // Each group of 32 starting at index 0 begins with 7, the largest magnitude in the group.
  for (size_t g = 0; g < n; g += 32) v[g] = 7.0f;
  return v;
}

CellRecord sample_record(CellId id, size_t key_len, size_t value_len) {
  CellRecord r;
  r.cell_id = id;
  r.owner = 100 + id;
  r.layer = static_cast<LayerIdx>(id % 5);
  r.key = exact_q4_values(id, key_len);
  r.value = exact_q4_values(id + 1000, value_len);
  r.extra = {0.25f * static_cast<float>(id % 64)};
  r.pack_id = 1000 + id / 3;
  // Only odd ids carry VIEW_KEY_TAG.
  r.view_tag = id % 2 ? VIEW_KEY_TAG : 0;
  r.created_at_ns = 5000 + id;
  r.updated_at_ns = 6000 + id;
  r.importance = 10.0f + 0.5f * static_cast<float>(id % 128);
  r.aux32 = 7 + static_cast<uint32_t>(id % 1000);
  r.tier = static_cast<uint8_t>(id % 3);
  return r;
}

void expect_same_record(const CellRecord& got, const CellRecord& want) {
  EXPECT_EQ(got.cell_id, want.cell_id);
  EXPECT_EQ(got.owner, want.owner);
  EXPECT_EQ(got.layer, want.layer);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.value, want.value);
  EXPECT_EQ(got.extra, want.extra);
  EXPECT_EQ(got.pack_id, want.pack_id);
  EXPECT_EQ(got.view_tag, want.view_tag);
  EXPECT_EQ(got.created_at_ns, want.created_at_ns);
  EXPECT_EQ(got.updated_at_ns, want.updated_at_ns);
  EXPECT_EQ(got.importance, want.importance);
  EXPECT_EQ(got.aux32, want.aux32);
  EXPECT_EQ(got.tier, want.tier);
}

std::vector<CellId> ids_of(const std::vector<ScoredCell>& hits) {
  std::vector<CellId> out;
  out.reserve(hits.size());
  for (const ScoredCell& h : hits) out.push_back(h.cell_id);
  return out;
}

}  // namespace quellmar::testing
