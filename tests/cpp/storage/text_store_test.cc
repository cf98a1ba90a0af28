#include "quellmar/storage/text_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "quellmar/core/coding.h"
#include "quellmar/core/file_names.h"
#include "quellmar/storage/deletion_log.h"
#include "test_util.h"

namespace quellmar {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Texts = std::vector<std::pair<PackId, std::string>>;

// The end of the pack ids handed out, for the stores below: every id they write is under it.
constexpr PackId BOUND = 100;

std::string Record(PackId id, const std::string& text) {
  std::string r;
  put_u64(r, id);
  put_u32(r, static_cast<uint32_t>(text.size()));
  return r + text;
}

// The store holds exactly the texts `want` names.
void ExpectTexts(const TextStore& store, const Texts& want) {
  EXPECT_EQ(store.texts().size(), want.size());
  for (const auto& [id, text] : want) {
    ASSERT_NE(store.find(id), nullptr) << id;
    EXPECT_EQ(*store.find(id), text);
  }
}

TEST(TextStoreTest, LaterTextWinsAcrossCallsAndReopen) {
  TempDir dir;
  QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
  EXPECT_TRUE(store.texts().empty());
  QM_ASSERT_OK(store.append_batch(Texts{{7, "a"}}));
  QM_ASSERT_OK(store.append_batch(Texts{{7, "bb"}, {8, ""}, {9, "x"}, {9, "last"}}));
  EXPECT_EQ(*store.find(7), "bb");
  EXPECT_EQ(read_file(store.path()).substr(0, 27), Record(7, "a") + Record(7, "bb"));
  QM_ASSERT_OK(store.append_batch({}));  // touches nothing

  QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), BOUND));
  EXPECT_EQ(*again.find(7), "bb");
  EXPECT_EQ(*again.find(8), "");
  EXPECT_EQ(*again.find(9), "last");
  EXPECT_EQ(again.find(10), nullptr);
}

TEST(TextStoreTest, DamagedFilesLoadWhatIsWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    Texts want;
  };
  const std::string r1 = Record(1, "one"), r2 = Record(2, "two");
  const Case cases[] = {
      {"shorter than a record header", r1.substr(0, 11), {}},
      {"torn in the header of the second", r1 + r2.substr(0, 11), {{1, "one"}}},
      {"torn in the text of the second", r1 + r2.substr(0, 13), {{1, "one"}}},
      {"invalid UTF-8 skipped", Record(3, "\xff\xfe") + r2, {{2, "two"}}},
      {"overlong form skipped", Record(3, "\xc0\xaf") + r1, {{1, "one"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("text_store.bin"), c.bytes);
    QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
    ExpectTexts(store, c.want);
    // What is appended after a torn tail is found by the next load.
    QM_ASSERT_OK(store.append_batch(Texts{{50, "after"}}));
    QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), BOUND));
    ASSERT_NE(again.find(50), nullptr);
    EXPECT_EQ(*again.find(50), "after");
    EXPECT_EQ(again.texts().size(), c.want.size() + 1);
  }
}

// A damaged length costs its own record: the records behind it are found by their own bytes and
// load, also after an append and a reopen. A length that runs past the end of the file with
// nothing whole behind it is taken for a torn final record (and cut by the append, kept beside
// the file); the length has no redundancy, so a damaged length of the last record is one too.
// Damage elsewhere is repaired by the append: the damaged file is kept whole as
// "text_store.bin.cut-0" and written afresh with the records that read, so that what is appended
// behind them can never be read as part of the damage.
TEST(TextStoreTest, DamagedLengthsCostOnlyTheirRecord) {
  constexpr size_t N = 20;
  std::vector<std::string> texts;
  std::string file;
  std::vector<uint64_t> starts;
  for (PackId id = 1; id <= N; ++id) {
    texts.push_back(id == 13      ? "a text long enough to lose sixteen bytes of it"
                    : id % 7 == 0 ? ""
                                  : "text " + std::to_string(id) + std::string(id % 3, 'x'));
    starts.push_back(file.size());
    file += Record(id, texts.back());
  }
  auto set32 = [](std::string& b, uint64_t at, uint32_t v) {
    encode_u32(reinterpret_cast<uint8_t*>(b.data()) + at, v);
  };
  auto len_of = [&](size_t i) { return static_cast<uint32_t>(texts[i].size()); };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<PackId> lost;  // packs whose text does not load
    bool rewritten;            // damage in the middle, rather than a torn final record
  } cases[] = {
      {"first length's high byte 0x01", [](std::string& b) { b[11] = '\x01'; }, {1}, true},
      {"middle length zeroed", [&](std::string& b) { set32(b, starts[9] + 8, 0); }, {10}, true},
      {"middle length one more",
       [&](std::string& b) { set32(b, starts[9] + 8, len_of(9) + 1); },
       {10},
       true},
      {"middle length one less",
       [&](std::string& b) { set32(b, starts[9] + 8, len_of(9) - 1); },
       {10},
       true},
      // Too small by more than a header: the rest of the text does not read as records, and
      // the record is not taken with part of its text.
      {"long text's length sixteen less",
       [&](std::string& b) { set32(b, starts[12] + 8, len_of(12) - 16); },
       {13},
       true},
      {"long text's length zeroed",
       [&](std::string& b) { set32(b, starts[12] + 8, 0); },
       {13},
       true},
      {"middle length past the end",
       [&](std::string& b) { set32(b, starts[9] + 8, 1u << 30); },
       {10},
       true},
      {"last length past the end",
       [&](std::string& b) { set32(b, starts[19] + 8, 1000); },
       {20},
       false},
      {"invalid text in the middle",
       [&](std::string& b) { b[starts[4] + 12] = '\xff'; },
       {5},
       true},
      {"garbage appended", [](std::string& b) { b += std::string(37, '\xa5'); }, {}, false},
      {"torn final record", [](std::string& b) { b.resize(b.size() - 3); }, {20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bytes = file;
    c.damage(bytes);
    write_file(dir.file("text_store.bin"), bytes);
    auto check = [&](const TextStore& store, bool appended) {
      for (PackId id = 1; id <= N; ++id) {
        // A damaged record is not read as some other text (a shorter or an empty one).
        if (std::find(c.lost.begin(), c.lost.end(), id) != c.lost.end()) {
          EXPECT_EQ(store.find(id), nullptr) << "pack " << id;
          continue;
        }
        ASSERT_NE(store.find(id), nullptr) << "pack " << id;
        EXPECT_EQ(*store.find(id), texts[id - 1]) << "pack " << id;
      }
      if (appended) {
        ASSERT_NE(store.find(50), nullptr);
        EXPECT_EQ(*store.find(50), "after");
      }
    };
    {
      QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
      check(store, false);
      EXPECT_EQ(read_file(store.path()), bytes);  // the open only reads
      QM_ASSERT_OK(store.append_batch(Texts{{50, "after"}}));
    }
    QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), BOUND));
    check(again, true);
    EXPECT_EQ(testing::cut_files(dir.path(), "text_store.bin"), 1u);
    if (c.rewritten) {
      EXPECT_EQ(read_file(dir.file("text_store.bin.cut-0")), bytes);
      // Written afresh: every record that reads (the damaged one too, when it reads with what its
      // length says), then the appended one.
      const std::string now = read_file(dir.file("text_store.bin"));
      EXPECT_EQ(now.substr(now.size() - 17), Record(50, "after"));
      EXPECT_LT(now.size(), bytes.size() + 17);
    }
    EXPECT_EQ(testing::lost_bytes(dir.path(), "text_store.bin", bytes), "");
  }
}

// A load never takes garbage for records: texts of records that are all zeros, or empty, around
// damage do not make up records of their own.
TEST(TextStoreTest, ResyncTakesNoGarbageForRecords) {
  const std::string r1 = Record(1, "one"), r2 = Record(2, ""), r3 = Record(3, "three");
  std::string damaged = r1 + r2 + r3;
  damaged[r1.size() + 11] = '\x40';  // r2's length runs past the end
  struct Case {
    const char* name;
    std::string bytes;
    Texts want;
  } cases[] = {
      {"torn after small ids", r1 + Record(2, "two").substr(0, 5), {{1, "one"}}},
      {"empty texts around damage", damaged, {{1, "one"}, {3, "three"}}},
      {"zeros behind a record", r1 + std::string(30, '\0'), {{1, "one"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("text_store.bin"), c.bytes);
    QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
    ExpectTexts(store, c.want);
  }
}

// Texts may hold bytes shaped like records (a copy of another store's records, say, or records of
// later packs placed so that the text's length is one bit past their start, as if that bit were
// damaged). A file that walks cleanly reads as written, however its texts are shaped: what they
// hold is never taken for records. Where such bytes end the text of a record whose length is
// damaged, they walk cleanly to the end of the file as the records behind the damage do, and the
// walk that starts among them comes first; the damaged length still says where its text ends, but
// for the damaged byte, and the records there are the ones read (where that is the end of the
// file, the damaged record is the last). Damage elsewhere leaves such a text whole.
TEST(TextStoreTest, TextsShapedLikeRecordsAreNotReadAsRecords) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"a record", "two " + Record(1, "EVIL")},
      {"a whole store", Record(1, "EVIL") + Record(3, "EVIL") + Record(4, "")},
      {"a record with a text of 300 bytes", "two " + Record(1, std::string(300, 'E'))},
      // 64 bytes, records from byte 32 on: a length of 32 with bit 5 set.
      {"records of later packs, one bit of length before its end",
       std::string(32, 'x') + Record(3, "EVIL") + Record(4, "abcd")},
  };
  for (const auto& [shape, text] : shapes) {
    const Texts written = {{1, "one"}, {2, text}, {3, "three"}, {4, "four"}, {5, text}};
    std::string file;
    std::vector<uint64_t> starts;
    for (const auto& [id, t] : written) {
      starts.push_back(file.size());
      file += Record(id, t);
    }
    {
      SCOPED_TRACE(::testing::Message() << shape << ": undamaged");
      TempDir dir;
      write_file(dir.file("text_store.bin"), file);
      QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
      ExpectTexts(store, written);
    }
    struct Case {
      const char* name;
      size_t damaged;  // the record whose length is damaged
      size_t at;       // which byte of it
      char value;
    } cases[] = {
        {"the text's length, high byte", 1, 3, '\x01'},
        {"the text's length, second byte", 1, 1, '\x40'},
        {"the length before the text", 0, 3, '\x7f'},
        {"the last text's length, high byte", 4, 3, '\x01'},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << shape << ": " << c.name);
      TempDir dir;
      std::string bytes = file;
      bytes[starts[c.damaged] + 8 + c.at] = c.value;
      write_file(dir.file("text_store.bin"), bytes);
      auto check = [&](const TextStore& store) {
        for (size_t i = 0; i < written.size(); ++i) {
          const auto& [id, t] = written[i];
          if (i == c.damaged) {
            EXPECT_EQ(store.find(id), nullptr) << "pack " << id;
          } else {
            ASSERT_NE(store.find(id), nullptr) << "pack " << id;
            EXPECT_EQ(*store.find(id), t) << "pack " << id;
          }
        }
      };
      {
        QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
        check(store);
        EXPECT_EQ(store.texts().size(), written.size() - 1);
        QM_ASSERT_OK(store.append_batch(Texts{{9, "nine"}}));
      }
      QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), BOUND));
      check(again);
      EXPECT_EQ(*again.find(9), "nine");
    }
  }
}

// Short texts (8 to 12 bytes, as `lengths` says) for packs first, first + 1, ...
Texts ShortTexts(PackId first, const std::vector<size_t>& lengths) {
  Texts out;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const PackId id = first + i;
    std::string text = "t" + std::to_string(id * 7919 % 100000) + "abcdefghijkl";
    text.resize(lengths[i]);
    out.emplace_back(id, text);
  }
  return out;
}

// What a walk of a file's records reads, each found by the length of the one before it: the
// records' starts, and whether the walk ends exactly at the end of the file.
std::pair<std::vector<uint64_t>, bool> WalkRecords(const std::string& bytes) {
  std::vector<uint64_t> starts;
  uint64_t off = 0;
  while (off + TextStore::RECORD_HEADER <= bytes.size()) {
    const uint64_t end = off + TextStore::RECORD_HEADER +
                         decode_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + off + 8);
    if (end > bytes.size()) break;
    starts.push_back(off);
    off = end;
  }
  return {starts, off == bytes.size()};
}

// Stores `written` (packs below `bound`) with the length of record `damaged` set to `length`, and
// checks what a load, an append (the repair) and a reopen make of it: every other text loads as
// written, before the repair and after it; no text loads that was not written; the damaged text
// loads as written or not at all; every byte of the damaged file is kept, in place or in a cut
// file beside it; and the file the repair leaves walks cleanly, holding no record that was not
// written, but for those it kept in place. The one damaged text that may load otherwise: the last
// record's, when its length is too small by fewer than 4 bytes; what is left behind it reads as
// the start of a torn record, as a crash leaves it, and is cut off.
void ExpectOnlyTheDamagedTextLost(const Texts& written, size_t damaged, uint32_t length,
                                  PackId bound) {
  std::string bytes;
  uint64_t damaged_at = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    if (i == damaged) damaged_at = bytes.size();
    bytes += Record(written[i].first, written[i].second);
  }
  encode_u32(reinterpret_cast<uint8_t*>(bytes.data()) + damaged_at + 8, length);
  const std::map<PackId, std::string> by_id(written.begin(), written.end());
  const std::pair<PackId, std::string> added{bound, "appended"};
  auto check = [&](const TextStore& store) {
    for (size_t i = 0; i < written.size(); ++i) {
      const auto& [id, text] = written[i];
      const std::string* got = store.find(id);
      if (i != damaged) {
        ASSERT_NE(got, nullptr) << "pack " << id;
        EXPECT_EQ(*got, text) << "pack " << id;
      } else if (got && *got != text) {
        const size_t short_by = text.size() - std::min(text.size(), size_t{length});
        EXPECT_TRUE(i + 1 == written.size() && short_by > 0 && short_by < 4 &&
                    text.compare(0, got->size(), *got) == 0)
            << "damaged pack " << id << " reads as \"" << *got << "\"";
      }
    }
    for (const auto& [id, text] : store.texts()) {
      EXPECT_TRUE(by_id.count(id) || id == added.first) << "pack " << id << " was not written";
    }
  };
  TempDir dir;
  write_file(dir.file("text_store.bin"), bytes);
  {
    QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), bound));
    check(store);
    QM_ASSERT_OK(store.append_batch(std::span(&added, 1)));
  }
  QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), bound + 1));
  check(again);
  ASSERT_NE(again.find(added.first), nullptr);
  EXPECT_EQ(*again.find(added.first), added.second);
  EXPECT_EQ(testing::lost_bytes(dir.path(), "text_store.bin", bytes), "");
  const std::string now = read_file(dir.file("text_store.bin"));
  const auto [starts, clean] = WalkRecords(now);
  EXPECT_TRUE(clean);
  for (uint64_t off : starts) {
    const auto* p = reinterpret_cast<const uint8_t*>(now.data()) + off;
    const PackId id = decode_u64(p);
    const std::string text = now.substr(off + 12, decode_u32(p + 8));
    const bool was_written = (by_id.count(id) && by_id.at(id) == text) ||
                             Record(id, text) == Record(added.first, added.second);
    const bool kept_in_place =
        bytes.compare(off, 12 + text.size(), now, off, 12 + text.size()) == 0;
    EXPECT_TRUE(was_written || kept_in_place) << "the repair wrote a record of pack " << id;
  }
}

// A damaged length in a store of short texts costs that text alone, whatever the damage and
// wherever the record lies, in a store whose ids have bytes of 0x80 and above in their headers
// and in one whose headers read as ASCII text: a length whose high bytes are set, one bit of it
// flipped (so that it ends inside its own text or inside the records behind it), zeroed, or its
// high byte set. (A length that ends exactly where a later record starts, over valid UTF-8,
// leaves a file that walks cleanly; that is read as written, see
// TextsShapedLikeRecordsAreNotReadAsRecords.)
TEST(TextStoreTest, ShortTextsLoseOnlyTheDamagedText) {
  struct Store {
    const char* name;
    Texts texts;
  };
  const Store stores[] = {
      {"ids near 3000", ShortTexts(2975, {8, 9, 10, 11, 12, 8, 9, 10, 11, 12, 9, 12})},
      {"ids under 128", ShortTexts(20, {9, 11, 12, 10, 8, 11, 9, 8, 12, 9, 10, 8})},
      {"short texts near 3000",
       {{2979, "s14718"}, {2980, "s14719"}, {2981, "SAC"}, {2982, "SAC2"}}},
  };
  struct Damage {
    const char* name;
    std::function<uint32_t(uint32_t)> length;
  } damages[] = {
      {"high bytes set", [](uint32_t) { return 0xFFFFFF00u; }},
      {"high byte set", [](uint32_t n) { return n | 0x01000000u; }},
      {"zeroed", [](uint32_t) { return 0u; }},
      {"bit 0 flipped", [](uint32_t n) { return n ^ 1u; }},
      {"bit 2 flipped", [](uint32_t n) { return n ^ 4u; }},
      {"bit 6 flipped", [](uint32_t n) { return n ^ 64u; }},
      {"bit 8 flipped", [](uint32_t n) { return n ^ 256u; }},
  };
  for (const Store& s : stores) {
    const size_t n = s.texts.size();
    for (size_t damaged : {size_t{0}, n / 2 - 1, n - 2, n - 1}) {
      for (const Damage& d : damages) {
        SCOPED_TRACE(::testing::Message() << s.name << ", record " << damaged << ": " << d.name);
        const uint32_t length = d.length(static_cast<uint32_t>(s.texts[damaged].second.size()));
        ExpectOnlyTheDamagedTextLost(s.texts, damaged, length, s.texts.back().first + 1);
      }
    }
  }
}

// The same over a few hundred random damages of one length each (seeded): stores of 40 short texts
// whose ids start near 1 or anywhere below 5000, a random record, and a length with one random bit
// flipped, zeroed, its high byte set to a random value, or its high bytes set.
TEST(TextStoreTest, RandomDamagedLengthsLoseOnlyTheDamagedText) {
  std::mt19937_64 rng(34);
  for (int round = 0; round < 300; ++round) {
    std::vector<size_t> lengths(40);
    for (size_t& len : lengths) len = 8 + rng() % 5;
    const PackId first = round % 2 ? 1 + rng() % 60 : 1 + rng() % 5000;
    const Texts texts = ShortTexts(first, lengths);
    const size_t damaged = rng() % texts.size();
    const uint32_t len = static_cast<uint32_t>(lengths[damaged]);
    uint32_t length = 0;
    switch (round % 4) {
      case 0:
        length = len ^ (1u << (rng() % 32));
        break;
      case 1:
        length = 0;
        break;
      case 2:
        length = (len & 0x00FFFFFF) | static_cast<uint32_t>(1 + rng() % 255) << 24;
        break;
      case 3:
        length = 0xFFFFFF00;
        break;
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ": record " << damaged << " of packs "
                                      << first << "..., length " << length);
    ExpectOnlyTheDamagedTextLost(texts, damaged, length, texts.back().first + 1);
    if (HasFailure()) break;
  }
}

// Which ids load: those handed out (below the bound), and past it only a run of ascending ids
// that ends the file (texts stored ahead of their packs' records: a crash between the two
// appends, or a write under way); pack 0 never. The highest id a whole record names, loaded or
// not, is reported, so that the engine never hands it out (a text it passed over would otherwise
// become that pack's once the bound passes it).
TEST(TextStoreTest, IdsPastTheBoundLoadOnlyAtTheEnd) {
  constexpr PackId B = 10;
  struct Case {
    const char* name;
    std::string bytes;
    Texts want;
    PackId named;
  } cases[] = {
      {"ascending run at the end",
       Record(3, "c") + Record(B, "x") + Record(B + 2, "y"),
       {{3, "c"}, {B, "x"}, {B + 2, "y"}},
       B + 2},
      {"run, then a torn record",
       Record(3, "c") + Record(B, "x") + Record(B + 1, "y").substr(0, 10),
       {{3, "c"}, {B, "x"}},
       B},
      {"past the bound, then below it",
       Record(3, "c") + Record(B + 1, "x") + Record(4, "d"),
       {{3, "c"}, {4, "d"}},
       B + 1},
      {"descending past the bound", Record(B + 2, "x") + Record(B + 1, "y"), {{B + 1, "y"}}, B + 2},
      {"pack 0", Record(0, "zero") + Record(3, "c"), {{3, "c"}}, 3},
      {"far past the bound", Record(3, "c") + Record(B << 30, "x"), {{3, "c"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("text_store.bin"), c.bytes);
    QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), B));
    ExpectTexts(store, c.want);
    EXPECT_EQ(store.highest_id_named(), c.named);
  }
}

TEST(TextStoreTest, ReloadReplacesContent) {
  TempDir dir;
  QM_ASSERT_OK_AND_ASSIGN(TextStore a, TextStore::open(dir.path(), BOUND));
  QM_ASSERT_OK_AND_ASSIGN(TextStore b, TextStore::open(dir.path(), BOUND));
  QM_ASSERT_OK(a.append_batch(Texts{{1, "x"}}));
  QM_ASSERT_OK(b.reload());
  EXPECT_EQ(*b.find(1), "x");
  std::remove(a.path().c_str());
  QM_ASSERT_OK(b.reload());
  EXPECT_TRUE(b.texts().empty());
}

// What a reader finds appended to the file since its read: the new texts when the file only grew
// by whole records; none (a whole reload is due) when the file was written afresh, cut, grew by
// a torn or damaged record, or when the reader's own read did not find it clean.
TEST(TextStoreTest, ReadAppendedTakesOnlyWhatGrewCleanly) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;  // what happens to the file after the read
    bool whole_before;  // the reader's read found the file clean
    std::optional<Texts> appended;
  };
  const Case cases[] = {
      {"grew by whole records",
       [](const std::string& p) { write_file(p, read_file(p) + Record(3, "c") + Record(1, "A")); },
       true, Texts{{3, "c"}, {1, "A"}}},
      {"unchanged", [](const std::string&) {}, true, Texts{}},
      {"written afresh under a temporary name and renamed over it",
       [](const std::string& p) {
         write_file(p + ".new", Record(1, "a") + Record(4, "dd") + Record(5, "e"));
         std::rename((p + ".new").c_str(), p.c_str());
       },
       true, std::nullopt},
      {"cut", [](const std::string& p) { testing::truncate_file(p, 8); }, true, std::nullopt},
      {"grew by a torn record",
       [](const std::string& p) { write_file(p, read_file(p) + Record(5, "eeee").substr(0, 14)); },
       true, std::nullopt},
      {"read with a torn record", [](const std::string& p) { write_file(p, read_file(p) + "\x01"); },
       false, std::nullopt},
      // A text stored ahead of its pack (its id not handed out when read): a whole load with the
      // bound of now may read it otherwise.
      {"read with a text ahead of the ids handed out",
       [](const std::string& p) { write_file(p, read_file(p) + Record(BOUND, "z")); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(TEXT_STORE_FILE);
    write_file(path, Record(1, "a") + Record(2, "b"));
    if (!c.whole_before) c.change(path);
    QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
    if (c.whole_before) c.change(path);
    QM_ASSERT_OK_AND_ASSIGN(std::optional<TextStore::Appended> got, store.read_appended(BOUND));
    ASSERT_EQ(got.has_value(), c.appended.has_value());
    if (!got) continue;
    EXPECT_EQ(got->texts.size(), c.appended->size());
    for (const auto& [id, text] : *c.appended) EXPECT_EQ(got->texts.at(id), text);
    store.take_appended(std::move(*got));
    QM_ASSERT_OK_AND_ASSIGN(TextStore reopened, TextStore::open(dir.path(), BOUND));
    EXPECT_EQ(store.texts(), reopened.texts());
  }
  // The reader's own append leaves the next catch-up to a whole reload.
  TempDir dir;
  QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
  QM_ASSERT_OK(store.append_batch(Texts{{1, "x"}}));
  QM_ASSERT_OK_AND_ASSIGN(std::optional<TextStore::Appended> got, store.read_appended(BOUND));
  EXPECT_FALSE(got.has_value());
}

TEST(DeletionLogTest, LoadsWholeIdsAndKeepsLaterOnesAligned) {
  TempDir dir;
  {
    QM_ASSERT_OK_AND_ASSIGN(DeletionLog log, DeletionLog::open(dir.path()));
    EXPECT_TRUE(log.deleted().empty());
    QM_ASSERT_OK(log.append(5));
    QM_ASSERT_OK(log.append(5));
    QM_ASSERT_OK(log.append(6));
    EXPECT_EQ(log.deleted().size(), 2u);
    EXPECT_EQ(read_file(log.path()).size(), 24u);
  }
  testing::truncate_file(dir.file("deletion_log.bin"), 20);  // the last id torn
  QM_ASSERT_OK_AND_ASSIGN(DeletionLog log, DeletionLog::open(dir.path()));
  EXPECT_TRUE(log.contains(5));
  EXPECT_FALSE(log.contains(6));
  QM_ASSERT_OK(log.append(9));
  QM_ASSERT_OK_AND_ASSIGN(DeletionLog again, DeletionLog::open(dir.path()));
  EXPECT_TRUE(again.contains(9));
  EXPECT_EQ(again.deleted().size(), 2u);
}

// A load that found a torn last record (one another handle was still writing) leaves it; when
// the record is whole by the time this handle appends, the append cuts nothing and writes behind
// it, and the next load reads both. Only what still does not read then is cut.
TEST(TextStoreTest, AppendLooksAgainBeforeItCuts) {
  const std::string r1 = Record(1, "one"), r2 = Record(2, "two");
  struct Case {
    const char* name;
    std::string completion;  // written by hand after the load
    std::string cut;         // what the append keeps in a file of its own and cuts
  } cases[] = {
      {"completed since", r2.substr(5), ""},
      {"still torn", "", r2.substr(0, 5)},
      {"completed and torn again", r2.substr(5) + r2.substr(0, 3), r2.substr(0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("text_store.bin"), r1 + r2.substr(0, 5));
    QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
    EXPECT_EQ(read_file(store.path()), r1 + r2.substr(0, 5));
    write_file(store.path(), r1 + r2.substr(0, 5) + c.completion);
    const std::string before = read_file(store.path());
    QM_ASSERT_OK(store.append_batch(Texts{{3, "three"}}));
    const std::string kept = before.substr(0, before.size() - c.cut.size());
    EXPECT_EQ(read_file(store.path()), kept + Record(3, "three"));
    EXPECT_EQ(testing::cut_files(dir.path(), "text_store.bin"), c.cut.empty() ? 0u : 1u);
    if (!c.cut.empty()) {
      EXPECT_EQ(read_file(dir.file(cut_file_name("text_store.bin", kept.size(), 0))), c.cut);
    }
    QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), BOUND));
    EXPECT_EQ(again.texts().size(), c.completion.empty() ? 2u : 3u);
    ASSERT_NE(again.find(3), nullptr);
  }
}

// A text stored ahead of its pack (a crash between the two appends) behind which a crash left a
// torn record: only the torn record is a tail. The text stays, and the next append cuts the torn
// bytes alone, kept in a file of their own.
TEST(TextStoreTest, ATornRecordBehindATextAheadOfItsPackIsTheOnlyTail) {
  TempDir dir;
  const std::string torn("\x07\0\0", 3);
  const std::string kept = Record(1, "one") + Record(BOUND, "ahead");
  write_file(dir.file("text_store.bin"), kept + torn);
  QM_ASSERT_OK_AND_ASSIGN(TextStore store, TextStore::open(dir.path(), BOUND));
  ExpectTexts(store, {{1, "one"}, {BOUND, "ahead"}});
  EXPECT_EQ(store.highest_id_named(), BOUND);
  QM_ASSERT_OK(store.append_batch(Texts{{BOUND + 1, "next"}}));
  EXPECT_EQ(read_file(store.path()), kept + Record(BOUND + 1, "next"));
  EXPECT_EQ(read_file(dir.file(cut_file_name("text_store.bin", kept.size(), 0))), torn);
  QM_ASSERT_OK_AND_ASSIGN(TextStore again, TextStore::open(dir.path(), BOUND + 2));
  ExpectTexts(again, {{1, "one"}, {BOUND, "ahead"}, {BOUND + 1, "next"}});
}

TEST(DeletionLogTest, AppendLooksAgainBeforeItCuts) {
  for (bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed since the load" : "still torn");
    TempDir dir;
    std::string ids;
    put_u64(ids, 5);
    put_u64(ids, 6);
    write_file(dir.file("deletion_log.bin"), ids.substr(0, 11));
    QM_ASSERT_OK_AND_ASSIGN(DeletionLog log, DeletionLog::open(dir.path()));
    EXPECT_EQ(read_file(log.path()), ids.substr(0, 11));
    if (completed) write_file(log.path(), ids);
    QM_ASSERT_OK(log.append(9));
    EXPECT_EQ(testing::cut_files(dir.path(), "deletion_log.bin"), completed ? 0u : 1u);
    QM_ASSERT_OK_AND_ASSIGN(DeletionLog again, DeletionLog::open(dir.path()));
    EXPECT_TRUE(again.contains(5));
    EXPECT_TRUE(again.contains(9));
    EXPECT_EQ(again.contains(6), completed);
    EXPECT_EQ(read_file(log.path()).size(), completed ? 24u : 16u);
  }
}

}  // namespace
}  // namespace quellmar
