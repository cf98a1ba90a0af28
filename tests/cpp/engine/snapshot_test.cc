/*
 * Tests how an engine directory is written to a snapshot archive and read back. write_snapshot
 * produces a GNU tar with manifest.json first and the engine's files under engine_state/, with a
 * SHA-256 over the files framed in path-component order. restore_snapshot and
 * read_snapshot_manifest read that archive back. The helpers build archives directly with
 * libarchive, and sparse headers byte by byte, so the tests can feed archives the writer would not
 * produce; read_tar and tree_of inspect the results. Every SnapshotTest starts from the small
 * engine directory SetUp builds, and the restore tests check which refusal comes first and that a
 * refused restore leaves nothing on disk.
 */
#include "quellmar/engine/snapshot.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quellmar/core/coding.h"
#include "quellmar/core/posix_file.h"
#include "quellmar/engine/engine.h"
#include "quellmar/engine/snapshot_limits.h"
#include "test_util.h"

namespace quellmar {
namespace {

namespace fs = std::filesystem;
using ::quellmar::testing::read_file;
using ::quellmar::testing::TempDir;
using ::quellmar::testing::write_file;

// One entry for write_tar to write. The type defaults to a regular file, and `link` is read only
// for a symbolic link (AE_IFLNK) or for a regular entry, where a non-empty `link` turns it into a
// hard link.
struct TarEntry {
  TarEntry(std::string n, std::string d, mode_t t = AE_IFREG, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}

  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  std::string link;  // target of a symbolic or hard link
};

// What read_tar reports for each header, so tests can check mode bits, times and owner ids as well
// as names and content.
struct ReadEntry {
  std::string name;
  mode_t type;
  mode_t perm;
  int64_t mtime;
  int64_t uid, gid;
  std::string data;
};

// Deleter that lets a unique_ptr free the libarchive handle on every way out, including the early
// return of a failed ASSERT inside write_tar.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_free(a); }
};

// Writes any archive, including ones this system would never write.
void write_tar(const std::string& path, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  // The GNU tar format, whose header magic ArchiveLayout checks on the snapshot writer's output.
  ASSERT_EQ(archive_write_set_format_gnutar(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    // Every entry gets mode 0644, whatever its type; only the type and link fields vary between
    // entries.
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A hard link is a regular entry with a link name; its size is still set from `data`, which is
    // empty in every case that uses one.
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK) << e.name;
    // Empty data writes no body, leaving a header-only entry of size 0.
    if (!e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks, so the file is complete only once this succeeds.
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// Reads every header in archive order with its data. Failures use EXPECT rather than ASSERT
// because gtest's ASSERT macros can only return from a void function.
std::vector<ReadEntry> read_tar(const std::string& path) {
  std::vector<ReadEntry> out;
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  EXPECT_EQ(archive_read_open_filename(a.get(), path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* entry;
  // The loop ends at end of archive or on any read error, so a damaged archive yields the entries
  // read before the damage.
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(entry),
                archive_entry_filetype(entry),
                archive_entry_perm(entry),
                archive_entry_mtime(entry),
                archive_entry_uid(entry),
                archive_entry_gid(entry),
                ""};
    char buf[4096];
    // Reads the body in 4096-byte pieces until archive_read_data returns 0 at the end or a
    // negative value on error.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;)
      r.data.append(buf, n);
    out.push_back(r);
  }
  return out;
}

// Recomputes a manifest digest by feeding each (name, content) pair to hash_snapshot_entry in the
// order given. It matches a snapshot's digest only when that order is the snapshot's order, which
// is why CraftedNamesNeverWriteOutsideTheTarget sorts with path_components_less first.
std::string sha256_hex(const std::vector<std::pair<std::string, std::string>>& files) {
  Sha256 h;
  for (const auto& [name, content] : files) hash_snapshot_entry(h, name, content);
  return hex_digest(h.finish());
}

// A manifest carrying `sha` and stats {1, 1}, serialized the way write_snapshot serializes its
// own; .value() assumes serialization succeeds.
std::string manifest_text(const std::string& sha) {
  return serialize_snapshot_manifest(snapshot_manifest_new(sha, {1, 1})).value();
}

// An archive as a snapshot would hold these engine files (names relative to the engine).
std::vector<TarEntry> archive_of(const std::vector<std::pair<std::string, std::string>>& files) {
  // Manifest first, then the engine_state directory entry, then each file under engine_state/.
  // This is the order ArchiveLayout expects of a real snapshot, and the later tests rely on
  // entries[0] being the manifest.
  std::vector<TarEntry> entries{{"manifest.json", manifest_text(sha256_hex(files))},
                                {"engine_state", "", AE_IFDIR}};
  for (const auto& [name, content] : files) entries.push_back({"engine_state/" + name, content});
  return entries;
}

// Sorted paths relative to `dir`, with directories marked by a trailing '/'. A missing directory
// gives an empty list, so tests can assert that a restore created nothing.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_directory follows links, so a link to a directory would otherwise get a '/'. Excluding
    // links lists them by bare name, as the "d" expected in RestoreDoesNotFollowLinksInTheTarget.
    bool dir_entry = e.is_directory() && !e.is_symlink();
    out.push_back(e.path().lexically_relative(dir).string() + (dir_entry ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = tmp_.file("engine");
    // "a/b" and "a.b" are chosen because '.' sorts before '/' byte by byte, while path-component
    // order puts "a/b" first (DigestFramesFilesInComponentOrder).
    fs::create_directories(engine_ + "/a");
    write_file(engine_ + "/a/b", "inner");
    write_file(engine_ + "/a.b", "outer");
    // A 200000-byte file with non-text bytes spans many 512-byte tar blocks, so a content
    // comparison covers multi-block bodies.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    write_file(engine_ + "/segment_000000.qmr", big);
    // `tool` is made owner-executable (0700) so the archive can be checked for mapping it to 0755.
    write_file(engine_ + "/tool", "#!");
    ::chmod((engine_ + "/tool").c_str(), 0700);
  }

  TempDir tmp_;
  std::string engine_;
};

TEST_F(SnapshotTest, ArchiveLayout) {
  const std::string out = tmp_.file("snap.tar");
  // The stats {4, 2} pass straight through to the manifest's pack_count and owner_count.
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest m, write_snapshot(engine_, out, {4, 2}));
  EXPECT_EQ(m.magic, "qmr!");
  EXPECT_EQ(m.format_version, 1);
  // Only the leading '@' of created_at is fixed; the rest depends on when the snapshot is written.
  EXPECT_EQ(m.created_at.substr(0, 1), "@");
  EXPECT_EQ(m.codecs, (SnapshotCodecs{"q4", "top5avg"}));
  EXPECT_EQ(m.stats, (SnapshotStats{4, 2}));

  auto entries = read_tar(out);
  // Seven entries: the manifest, engine_state/, and a.b, a/, a/b, the segment file and tool
  // beneath it.
  ASSERT_EQ(entries.size(), 7u);
  const ReadEntry& man = entries[0];
  EXPECT_EQ(man.name, "manifest.json");
  EXPECT_EQ(man.type, AE_IFREG);
  EXPECT_EQ(man.perm, 0644u);
  // The manifest carries mtime 0, while every tree entry carries SNAPSHOT_TREE_MTIME (checked
  // below), so the archive bytes do not depend on the files' times.
  EXPECT_EQ(man.mtime, 0);
  // The exact manifest bytes: two-space indentation, fields in this order and no trailing newline.
  EXPECT_EQ(man.data,
            "{\n"
            "  \"magic\": \"qmr!\",\n"
            "  \"format_version\": 1,\n"
            "  \"created_at\": \"" +
                m.created_at +
                "\",\n"
                "  \"codecs\": {\n"
                "    \"quantization\": \"q4\",\n"
                "    \"key\": \"top5avg\"\n"
                "  },\n"
                "  \"stats\": {\n"
                "    \"pack_count\": 4,\n"
                "    \"owner_count\": 2\n"
                "  },\n"
                "  \"sha256\": \"" +
                m.sha256 +
                "\"\n"
                "}");
  EXPECT_EQ(entries[1].name, "engine_state/");
  EXPECT_EQ(entries[1].type, AE_IFDIR);
  std::vector<std::string> names;
  for (const ReadEntry& e : entries) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    // The manifest's mtime and mode were checked above, so it skips the tree checks that follow.
    if (&e == &man) continue;
    EXPECT_EQ(e.mtime, SNAPSHOT_TREE_MTIME);
    // Modes are normalized: directories and owner-executable files become 0755 and everything else
    // 0644, so tool's 0700 shows up as 0755.
    bool exec = e.type == AE_IFDIR || e.name == "engine_state/tool";
    EXPECT_EQ(e.perm, exec ? 0755u : 0644u);
    if (e.type == AE_IFREG) {
      // strip_engine_state_prefix turns the archive name back into the engine-relative path, so
      // each body can be compared with the source file.
      EXPECT_EQ(e.data, read_file(engine_ + "/" + strip_engine_state_prefix(e.name)));
    }
  }
  // Only the first two positions are pinned; the rest are sorted here because the test does not
  // fix their order.
  std::sort(names.begin() + 2, names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"manifest.json", "engine_state/", "engine_state/a.b",
                                      "engine_state/a/", "engine_state/a/b",
                                      "engine_state/segment_000000.qmr", "engine_state/tool"}));

  // GNU headers, and the stream ends with exactly two zero blocks.
  std::string raw = read_file(out);
  // A tar stream is whole 512-byte blocks.
  ASSERT_EQ(raw.size() % 512, 0u);
  // Offset 257 holds the header magic; the GNU form is "ustar" with two spaces and a NUL, unlike
  // POSIX's "ustar\0".
  EXPECT_EQ(raw.substr(257, 8), std::string("ustar  \0", 8));
  // The last 1024 bytes are zero but the block before them is not, so the archive ends with
  // exactly two zero blocks and is not padded out to a larger record.
  EXPECT_EQ(raw.substr(raw.size() - 1024), std::string(1024, '\0'));
  EXPECT_NE(raw.substr(raw.size() - 1536, 512), std::string(512, '\0'));

  // Optional cross-check with Python's tarfile module, run only where /usr/bin/python3 exists.
  if (::access("/usr/bin/python3", X_OK) == 0) {
    std::string cmd =
        "/usr/bin/python3 -c \"import sys,tarfile; t=tarfile.open(sys.argv[1]); "
        "print(t.getmembers()[0].name, all(m.isdir() or m.isfile() for m in t))\" " +
        out;
    // pclose as the deleter closes the pipe and waits for the child when the test leaves.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p.get()), nullptr);
    // Python sees manifest.json as the first member, and every member as a directory or a regular
    // file.
    EXPECT_STREQ(line, "manifest.json True\n");
  }
}

TEST_F(SnapshotTest, DigestFramesFilesInComponentOrder) {
  TempDir dir;
  fs::create_directories(dir.file("a"));
  write_file(dir.file("a/b"), "1");
  write_file(dir.file("a.b"), "22");
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest m, write_snapshot(dir.path(), tmp_.file("d.tar"), {}));
  // Each file is framed as its name, a NUL, an 8-byte length from put_u64, then the content: "a/b"
  // with 1 byte before "a.b" with 2 bytes, as component order requires.
  std::string framed = std::string("a/b\0", 4);
  put_u64(framed, 1);
  framed += "1" + std::string("a.b\0", 4);
  put_u64(framed, 2);
  framed += "22";
  Sha256 h;
  h.update(framed.data(), framed.size());
  EXPECT_EQ(m.sha256, hex_digest(h.finish()));
  std::vector<std::string> below_a;
  // Walking from the subdirectory "a" still yields names relative to the engine root ("a/b", not
  // "b").
  QM_ASSERT_OK(walk_engine_dir(dir.path(), dir.file("a"), below_a));
  EXPECT_EQ(below_a, std::vector<std::string>{"a/b"});
  EXPECT_TRUE(path_components_less("a/b", "a.b"));
  EXPECT_FALSE(path_components_less("a.b", "a/b"));

  TempDir empty;
  // An empty directory still gives a snapshot; with no files framed, its digest is the one checked
  // next.
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest e, write_snapshot(empty.path(), tmp_.file("e.tar"), {}));
  EXPECT_EQ(e.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The form that reads a file in pieces absorbs the same bytes as the in-memory form, across the
// read's piece boundary; a file that cannot be read fails the call.
TEST_F(SnapshotTest, FileEntriesHashAsTheirContent) {
  // Sizes 0, 1, 65536 and 131075 (2 * 65536 + 3) cover the empty file, a tiny one, an exact
  // multiple of 65536 and a partial last piece.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65536 * 2 + 3}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + i / 97);
    write_file(tmp_.file("f"), content);
    Sha256 in_memory, from_file;
    hash_snapshot_entry(in_memory, "x/f", content);
    QM_ASSERT_OK(hash_snapshot_entry(from_file, "x/f", SnapshotFile{tmp_.file("f")}));
    EXPECT_EQ(hex_digest(from_file.finish()), hex_digest(in_memory.finish()));
  }
  Sha256 h;
  // A file that cannot be opened fails the call rather than hashing as empty.
  EXPECT_FALSE(hash_snapshot_entry(h, "gone", SnapshotFile{tmp_.file("gone")}).is_ok());
}

TEST_F(SnapshotTest, WalkFollowsLinksAndRefusesCycles) {
  TempDir outside;
  write_file(outside.file("real"), "linked");
  // A link to a file outside the engine directory is archived as a regular file holding the
  // target's content (checked at 563).
  fs::create_symlink(outside.file("real"), engine_ + "/via_link");
  // A dangling link is left out of the archive, and the snapshot still succeeds.
  fs::create_symlink(outside.file("nothing"), engine_ + "/dangling");
  QM_ASSERT_OK(write_snapshot(engine_, tmp_.file("l.tar"), {}));
  bool found = false;
  for (const ReadEntry& e : read_tar(tmp_.file("l.tar"))) {
    EXPECT_NE(e.name, "engine_state/dangling");
    if (e.name == "engine_state/via_link") found = e.data == "linked" && e.type == AE_IFREG;
  }
  EXPECT_TRUE(found);

  // A directory link back to the engine root makes the walk loop. The OS stops it with ELOOP
  // (errno 40 on Linux), whose text the Io error carries.
  fs::create_directory_symlink(engine_, engine_ + "/a/loop");
  QM_ASSERT_ERROR(Io, "storage I/O error: Too many levels of symbolic links (os error 40)",
                  write_snapshot(engine_, tmp_.file("c.tar"), {}));
}

TEST_F(SnapshotTest, RefusesAnOutputInsideTheEngineDirectory) {
  write_file(engine_ + "/existing.tar", "keep");
  fs::create_directories(tmp_.file("engine2"));
  struct Case {
    std::string out;
    bool refused;
  } cases[] = {
      {engine_ + "/existing.tar", true},   {engine_ + "/new.tar", true},
      {engine_ + "/a/../new.tar", true},   {engine_, true},
      {tmp_.file("engine2/x.tar"), false},  // a sibling sharing the name's prefix is outside
  };
  // The refused outputs include "a/../new.tar", so the containment check resolves dot-dot. The
  // sibling "engine2" is accepted, so the check compares path components, not string prefixes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = write_snapshot(engine_, c.out, {});
    if (!c.refused) {
      QM_EXPECT_OK(r);
      continue;
    }
    QM_ASSERT_ERROR(SnapshotIntegrity,
                    "snapshot integrity check failed: out_path (" + c.out +
                        ") is inside engine_dir (" + engine_ +
                        "); pick a path outside the engine directory",
                    r);
  }
  // The refusal comes before the output is opened: the existing file keeps its content and no new
  // file appears.
  EXPECT_EQ(read_file(engine_ + "/existing.tar"), "keep");
  EXPECT_FALSE(fs::exists(engine_ + "/new.tar"));
}

TEST_F(SnapshotTest, RestoreRoundTripsAndRestoresTwiceIntoOneDirectory) {
  const std::string out = tmp_.file("snap.tar");
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest written, write_snapshot(engine_, out, {7, 3}));
  // The restore target's parents "restored/deep" do not exist yet; the restore creates the whole
  // path.
  const std::string target = tmp_.file("restored/deep/dir");
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest restored, restore_snapshot(out, target));
  // The restore returns the manifest it read, equal to what write_snapshot returned.
  EXPECT_EQ(restored, written);
  EXPECT_EQ(tree_of(target), tree_of(engine_));
  for (const char* f : {"a/b", "a.b", "segment_000000.qmr", "tool"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(read_file(target + "/" + f), read_file(engine_ + "/" + f));
  }

  // The second restore replaces the archive's files and keeps the others.
  write_file(target + "/a/b", "changed");
  write_file(target + "/extra", "mine");
  QM_ASSERT_OK(restore_snapshot(out, target));
  EXPECT_EQ(read_file(target + "/a/b"), "inner");
  EXPECT_EQ(read_file(target + "/extra"), "mine");
  auto tree = tree_of(target);
  // Exactly one more path than the engine (the kept "extra"), so no staging directory is left
  // behind in the target.
  EXPECT_EQ(tree.size(), tree_of(engine_).size() + 1);  // no staging directory left behind

  // read_snapshot_manifest gives the manifest alone, with no target involved.
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest only, read_snapshot_manifest(out));
  EXPECT_EQ(only, written);
}

// Temporary files of the engine directory (a save under way or one a crash cut short, of any
// handle) are neither hashed nor archived; files that merely look alike are. A restore gives the
// same files without them.
TEST_F(SnapshotTest, TemporaryFilesAreLeftOut) {
  // The temporaries take a ".tmp-<digits>-<digits>" suffix, or are "vamana.idx.tmp" and
  // "scheduled_actions.json.tmp" as they stand. The kept names differ in a way the exclusion must
  // not match: a non-numeric or missing part, another base name, another suffix.
  const std::vector<std::string> temporaries = {"vamana.idx.tmp-123-0", "id_floor.bin.tmp-9-41",
                                                "vamana.idx.tmp", "scheduled_actions.json.tmp"};
  const std::vector<std::string> kept = {"vamana.idx.tmp-x", "vamana.idx.tmp-1-", "a.tmp",
                                         "segment_000000.qmr.cut-8"};
  const std::string plain = tmp_.file("plain.tar");
  // Baseline digest taken before any lookalike exists.
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest without, write_snapshot(engine_, plain, {1, 1}));
  for (const std::string& name : kept) write_file(engine_ + "/" + name, name);
  const std::string with_kept = tmp_.file("kept.tar");
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest kept_manifest,
                          write_snapshot(engine_, with_kept, {1, 1}));
  // The lookalikes change the digest, which shows they are hashed.
  EXPECT_NE(kept_manifest.sha256, without.sha256);
  for (const std::string& name : temporaries) write_file(engine_ + "/" + name, "partial");
  const std::string out = tmp_.file("snap.tar");
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest written, write_snapshot(engine_, out, {1, 1}));
  // Adding the temporaries leaves the digest as it was, which shows they are not hashed.
  EXPECT_EQ(written.sha256, kept_manifest.sha256);
  for (const ReadEntry& e : read_tar(out)) {
    for (const std::string& name : temporaries) EXPECT_NE(e.name, "engine_state/" + name);
  }
  const std::string target = tmp_.file("restored");
  QM_ASSERT_OK(restore_snapshot(out, target));
  // The restore reproduces the lookalikes with their contents, and none of the temporaries.
  for (const std::string& name : temporaries) EXPECT_FALSE(fs::exists(target + "/" + name));
  for (const std::string& name : kept) EXPECT_EQ(read_file(target + "/" + name), name);
}

// Each archive carries the fault under test and also every later one, so the order of the checks
// shows. A refused restore leaves nothing behind, not even the target directory.
TEST_F(SnapshotTest, RestoreRefusalsInOrder) {
  const std::vector<std::pair<std::string, std::string>> files{{"f", "data"}, {"d/g", "more"}};
  const std::string good = sha256_hex(files);
  const std::string manifest = manifest_text(good);
  // Replaces the first occurrence of `from` in a copy of `text`; the EXPECT flags a pattern that
  // is not there, which would make a case test the wrong thing.
  auto with = [&](std::string text, const std::string& from, const std::string& to) {
    size_t p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return text.replace(p, from.size(), to);
  };
  // The manifest sits between file entries that are out of component order. With `tamper`, the
  // content of f changes, so the digest fails unless an earlier check stops the restore first.
  auto entries_with_manifest = [&](const std::string& man, bool tamper) {
    std::vector<TarEntry> e{{"engine_state/f", tamper ? "dat4" : "data"},
                            {"manifest.json", man},
                            {"engine_state/d/g", "more"}};
    return e;
  };
  // A manifest where every field check fails at once. Each later case repairs one more field, so
  // the error each case expects shows that its check runs before the checks of the fields still
  // broken.
  const std::string bad_all = with(with(with(with(manifest, "\"qmr!\"", "\"abcd\""),
                                             "\"format_version\": 1", "\"format_version\": 2"),
                                        "\"q4\"", "\"q8\""),
                                   "\"top5avg\"", "\"mean\"");
  // `code` and `message` are the error expected at a target that can be made; `after_staging`
  // marks the one refusal reached only after the files are staged.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;  // empty: the archive file holds `raw` instead
    std::string raw;
    EngineError::Code code;
    std::string message;         // exact, or a prefix when it ends with "*"
    bool after_staging = false;  // found only once the files are staged inside the target
  } cases[] = {
      {"not a tar", {}, std::string(3000, 'x'), EngineError::Code::Io, "storage I/O error: *"},
      {"manifest too big",
       {{"manifest.json", std::string(SNAPSHOT_MANIFEST_LIMIT + 1, ' ')}, {"engine_state/f", "x"}},
       "",
       EngineError::Code::SnapshotIntegrity,
       "snapshot integrity check failed: entry exceeds maximum allowed size of 1048576 bytes"},
      {"no manifest",
       {{"engine_state/f", "x"}, {"manifest.jsonx", manifest}},
       "",
       EngineError::Code::NotASnapshot,
       "not a Quellmar snapshot: manifest.json missing"},
      {"bad JSON", entries_with_manifest("{\"magic\": ", true), "", EngineError::Code::NotASnapshot,
       "not a Quellmar snapshot: manifest parse: *"},
      {"missing member",
       entries_with_manifest(with(bad_all, ",\n  \"sha256\": \"" + good + "\"", ""), true), "",
       EngineError::Code::NotASnapshot,
       "not a Quellmar snapshot: manifest parse: missing field `sha256` at line 13 column 1"},
      {"repeated member", entries_with_manifest(with(bad_all, "{", "{\"magic\": \"qmr!\","), true),
       "", EngineError::Code::NotASnapshot,
       "not a Quellmar snapshot: manifest parse: duplicate field `magic` at line 2 column 9"},
      {"magic", entries_with_manifest(bad_all, true), "", EngineError::Code::NotASnapshot,
       "not a Quellmar snapshot: unexpected magic: \"abcd\""},
      {"version", entries_with_manifest(with(bad_all, "\"abcd\"", "\"qmr!\""), true), "",
       EngineError::Code::UnsupportedSnapshotVersion,
       "unsupported snapshot format version 2, supported: 1"},
      {"quantization codec",
       entries_with_manifest(with(with(bad_all, "\"abcd\"", "\"qmr!\""), "\"format_version\": 2",
                                  "\"format_version\": 1"),
                             true),
       "", EngineError::Code::SnapshotCodecMismatch,
       "snapshot codec mismatch for quantization: snapshot=q8, engine=q4"},
      {"key codec",
       entries_with_manifest(with(with(with(bad_all, "\"abcd\"", "\"qmr!\""),
                                       "\"format_version\": 2", "\"format_version\": 1"),
                                  "\"q8\"", "\"q4\""),
                             true),
       "", EngineError::Code::SnapshotCodecMismatch,
       "snapshot codec mismatch for key: snapshot=mean, engine=top5avg"},
      {"digest", entries_with_manifest(manifest, true), "", EngineError::Code::SnapshotIntegrity,
       "snapshot integrity check failed: sha256 mismatch: manifest=" + good +
           ", computed=" + sha256_hex({{"d/g", "more"}, {"f", "dat4"}}),
       true},
  };
  // The archive is checked before the target is made: a target that cannot be made changes
  // nothing up to the digest.
  write_file(tmp_.file("blocker"), "");
  // ENOTDIR (errno 20 on Linux), reported when a path component is a regular file.
  const std::string not_a_dir = "storage I/O error: Not a directory (os error 20)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = tmp_.file("in.tar");
    // A case with no entries writes its raw bytes as the archive file.
    if (c.entries.empty()) {
      write_file(in, c.raw);
    } else {
      write_tar(in, c.entries);
    }
    // Each case runs twice: at a target whose parent can be created, and at one beneath the
    // regular file "blocker".
    for (const std::string& target : {tmp_.file("target/sub"), tmp_.file("blocker/sub")}) {
      SCOPED_TRACE(target);
      const bool blocked = target == tmp_.file("blocker/sub");
      // Only the digest case reaches staging, so only there does a blocked target turn the
      // expected error into ENOTDIR. Every earlier refusal happens before the target path is
      // touched.
      const std::string message = blocked && c.after_staging ? not_a_dir : c.message;
      auto r = restore_snapshot(in, target);
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().code(), blocked && c.after_staging ? EngineError::Code::Io : c.code)
          << r.error().message();
      // An expected message ending in '*' is matched as a prefix: rfind(prefix, 0) returns 0 only
      // when the message starts with it.
      if (message.back() == '*') {
        EXPECT_EQ(r.error().message().rfind(message.substr(0, message.size() - 1), 0), 0u)
            << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), message);
      }
      // Even the parent "target" of target/sub was never created, whichever check refused.
      EXPECT_FALSE(fs::exists(tmp_.file("target")));
    }
  }
  // A path component that is a file is reported as not a directory, the target itself included.
  write_tar(tmp_.file("good.tar"), archive_of(files));
  // A valid archive fails with ENOTDIR both when the target is the file itself and when a file
  // sits two levels above it.
  QM_ASSERT_ERROR(Io, not_a_dir, restore_snapshot(tmp_.file("good.tar"), tmp_.file("blocker")));
  QM_ASSERT_ERROR(Io, not_a_dir,
                  restore_snapshot(tmp_.file("good.tar"), tmp_.file("blocker/sub/deeper")));
  // The blocking file is left untouched by every failed restore.
  EXPECT_EQ(read_file(tmp_.file("blocker")), "");
  QM_ASSERT_ERROR(Io, "storage I/O error: No such file or directory (os error 2)",
                  restore_snapshot(tmp_.file("missing.tar"), tmp_.file("target")));
  // The comma operator writes an empty file and then passes its path. An empty file reads as an
  // archive with no entries, so it fails as having no manifest.
  QM_ASSERT_ERROR(NotASnapshot, "not a Quellmar snapshot: manifest.json missing",
                  restore_snapshot((write_file(tmp_.file("empty.tar"), ""), tmp_.file("empty.tar")),
                                   tmp_.file("target")));
}

TEST_F(SnapshotTest, RefusedRestoreKeepsAnExistingTargetAsItWas) {
  const std::string target = tmp_.file("target");
  fs::create_directories(target);
  write_file(target + "/f", "old");
  auto entries = archive_of({{"f", "new"}, {"g", "new"}});
  // entries[3] is engine_state/g (after the manifest, the directory and f); changing its body
  // makes the digest fail after staging.
  entries[3].data = "tampered";
  write_tar(tmp_.file("in.tar"), entries);
  QM_ASSERT_ERROR(SnapshotIntegrity, "", restore_snapshot(tmp_.file("in.tar"), target));
  // The existing target keeps only its old f with its old content: g is not added and f is not
  // overwritten.
  EXPECT_EQ(tree_of(target), (std::vector<std::string>{"f"}));
  EXPECT_EQ(read_file(target + "/f"), "old");
}

TEST_F(SnapshotTest, EntrySizeLimits) {
  const std::string in = tmp_.file("in.tar");
  // A manifest of exactly the limit is read (JSON allows the trailing spaces).
  auto entries = archive_of({{"f", "1234"}});
  // A manifest padded with spaces to exactly SNAPSHOT_MANIFEST_LIMIT bytes is accepted both by
  // restore and by read_snapshot_manifest.
  entries[0].data.resize(SNAPSHOT_MANIFEST_LIMIT, ' ');
  write_tar(in, entries);
  QM_ASSERT_OK(restore_snapshot(in, tmp_.file("t1")));
  QM_ASSERT_OK(read_snapshot_manifest(in));
  // One byte over the limit is refused, and the message gives the limit in bytes.
  entries[0].data.push_back(' ');
  write_tar(in, entries);
  QM_ASSERT_ERROR(
      SnapshotIntegrity,
      "snapshot integrity check failed: entry exceeds maximum allowed size of 1048576 bytes",
      read_snapshot_manifest(in));

  write_tar(in, archive_of({{"f", "1234"}}));
  // RestoreLimits' second field caps file entries: at 4, a 4-byte file restores and a 5-byte one
  // is refused, before the target t3 is created.
  QM_ASSERT_OK(restore_snapshot(in, tmp_.file("t2"), RestoreLimits{SNAPSHOT_MANIFEST_LIMIT, 4}));
  write_tar(in, archive_of({{"f", "12345"}}));
  QM_ASSERT_ERROR(SnapshotIntegrity,
                  "snapshot integrity check failed: entry exceeds maximum allowed size of 4 bytes",
                  restore_snapshot(in, tmp_.file("t3"), RestoreLimits{SNAPSHOT_MANIFEST_LIMIT, 4}));
  EXPECT_FALSE(fs::exists(tmp_.file("t3")));
}

TEST_F(SnapshotTest, CraftedNamesNeverWriteOutsideTheTarget) {
  const std::string target = tmp_.file("box/target");
  struct Case {
    const char* name;
    std::vector<TarEntry> extra;
    bool refused;
  } cases[] = {
      {"dot-dot", {{"engine_state/../../evil", "x"}}, true},
      {"dot-dot in the middle", {{"engine_state/a/../../../evil", "x"}}, true},
      {"state dir as a file", {{"engine_state", "x"}}, true},
      {"file and directory at once", {{"engine_state/f/g", "x"}}, true},
      // Entries outside engine_state and absolute names are skipped, never written.
      {"absolute", {{"/engine_state/evil", "x"}, {"/tmp/evil", "x"}}, false},
      {"outside the state dir", {{"../evil", "x"}, {"./engine_state/evil", "x"}}, false},
      // Links are no entries of a snapshot: refused, never followed.
      {"links",
       {{"engine_state/ln", "", AE_IFLNK, "/etc/passwd"},
        {"engine_state/hard", "", AE_IFREG, "engine_state/f"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The box is reset for each case, so its tree shows only what that case's restore left.
    fs::remove_all(tmp_.file("box"));
    fs::create_directories(tmp_.file("box"));
    // The digest covers the extra regular files under engine_state too, so only the name check
    // can stop them.
    std::vector<std::pair<std::string, std::string>> files{{"f", "ok"}};
    // Every regular, non-link extra entry under engine_state/ (the stripped name differs from the
    // raw one) is added to the digest, dot-dot names included. Only the name checks can refuse
    // them.
    for (const TarEntry& e : c.extra) {
      std::string name = strip_engine_state_prefix(e.name);
      if (e.type == AE_IFREG && e.link.empty() && name != e.name) files.push_back({name, e.data});
    }
    // Sorted into component order so the digest matches what the restore computes.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return path_components_less(a.first, b.first); });
    std::vector<TarEntry> entries{{"manifest.json", manifest_text(sha256_hex(files))},
                                  {"engine_state", "", AE_IFDIR},
                                  {"engine_state/f", "ok"}};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    write_tar(tmp_.file("in.tar"), entries);
    auto r = restore_snapshot(tmp_.file("in.tar"), target);
    if (c.refused) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_EQ(r.error().code(), EngineError::Code::SnapshotIntegrity) << r.error().message();
      // A refused case leaves the box empty: not even the target directory was created.
      EXPECT_EQ(tree_of(tmp_.file("box")), std::vector<std::string>{});
    } else {
      QM_ASSERT_OK(r);
      // Skipped entries leave only the archive's f in a new target.
      EXPECT_EQ(tree_of(tmp_.file("box")), (std::vector<std::string>{"target/", "target/f"}));
    }
    EXPECT_FALSE(fs::exists(tmp_.file("evil")));
  }
}

TEST_F(SnapshotTest, RestoreDoesNotFollowLinksInTheTarget) {
  TempDir outside;
  const std::string target = tmp_.file("target");
  fs::create_directories(target);
  // A link "d" already in the target points to an outside directory, and the archive holds d/g.
  fs::create_directory_symlink(outside.path(), target + "/d");
  write_tar(tmp_.file("in.tar"), archive_of({{"d/g", "x"}, {"f", "y"}}));
  // The restore refuses the link as a directory and names the link's full path in the error.
  QM_ASSERT_ERROR(
      SnapshotIntegrity,
      "snapshot integrity check failed: cannot restore d/g: " + target + "/d is not a directory",
      restore_snapshot(tmp_.file("in.tar"), target));
  // Nothing was written through the link, and the target still holds only the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(tree_of(target), (std::vector<std::string>{"d"}));
}

TEST_F(SnapshotTest, ReadManifestChecksOnlyTheMagic) {
  auto entries = archive_of({{"f", "1"}});
  // Replacing 19 characters swaps the version digit. read_snapshot_manifest accepts version 9, so
  // it does not check the version.
  entries[0].data = entries[0].data.replace(entries[0].data.find("\"format_version\": 1"), 19,
                                            "\"format_version\": 9");
  write_tar(tmp_.file("v9.tar"), entries);
  QM_ASSERT_OK_AND_ASSIGN(SnapshotManifest m, read_snapshot_manifest(tmp_.file("v9.tar")));
  EXPECT_EQ(m.format_version, 9);
  // A raw quote and newline inside the magic string make the JSON unparsable, which fails as a
  // parse error, not as a magic mismatch.
  entries[0].data.replace(entries[0].data.find("qmr!"), 4, "q\"\n!");
  write_tar(tmp_.file("magic.tar"), entries);
  auto unparsable = read_snapshot_manifest(tmp_.file("magic.tar"));
  QM_ASSERT_ERROR(NotASnapshot, "", unparsable);
  EXPECT_EQ(unparsable.error().message().rfind("not a Quellmar snapshot: manifest parse: ", 0), 0u);
  // The digest "00" does not matter here because only the magic is checked.
  entries[0].data = manifest_text("00");
  // JSON-escaped, the same characters parse. The error then quotes the decoded magic escaped
  // again.
  entries[0].data.replace(entries[0].data.find("qmr!"), 4, "q\\\"\\n!");
  write_tar(tmp_.file("magic.tar"), entries);
  QM_ASSERT_ERROR(NotASnapshot, "not a Quellmar snapshot: unexpected magic: \"q\\\"\\n!\"",
                  read_snapshot_manifest(tmp_.file("magic.tar")));
  write_tar(tmp_.file("none.tar"), {{"engine_state/f", "1"}});
  QM_ASSERT_ERROR(NotASnapshot, "not a Quellmar snapshot: manifest.json missing",
                  read_snapshot_manifest(tmp_.file("none.tar")));
}

// The tar bytes of `entries` without the two zero blocks that end an archive, so that entries
// written by other means can follow.
std::string tar_stream(const std::vector<TarEntry>& entries, const std::string& scratch) {
  write_tar(scratch, entries);
  size_t used = 0;
  // Each entry takes one 512-byte header plus its data rounded up to whole blocks: 4 bytes of data
  // take 512 + 512 = 1024. The two end blocks lie past `used` and are cut off.
  for (const TarEntry& e : entries) used += 512 + (e.data.size() + 511) / 512 * 512;
  return read_file(scratch).substr(0, used);
}

// Writes `value` as zero-padded octal in width - 1 digits followed by a NUL: width 8 and 0644 give
// "0000644" and a NUL.
void put_octal(char* field, size_t width, uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

// An old-style GNU sparse entry ('S'): `data` stored, placed at the end of a file of `real`
// bytes; everything before it is a hole.
std::string gnu_sparse_entry(const std::string& name, uint64_t real, const std::string& data) {
  // A zeroed 512-byte header; the name is copied without a terminator and relies on the zeros
  // after it.
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  put_octal(h + 100, 8, 0644);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  // The size field holds only the stored bytes; the file's full length goes in the real-size
  // field.
  put_octal(h + 124, 12, data.size());
  put_octal(h + 136, 12, 0);
  // Typeflag 'S' marks an old-style GNU sparse entry.
  h[156] = 'S';
  std::memcpy(h + 257, "ustar  ", 8);
  // The first slot of the header's sparse map: the region starts at real - data.size(), so the
  // stored bytes end exactly at `real`.
  put_octal(h + 386, 12, real - data.size());  // the one data region: offset, then length
  put_octal(h + 398, 12, data.size());
  // The real-size field: for TWO_GIB with "tail" the file would be 2147483648 bytes, of which 4
  // are stored.
  put_octal(h + 483, 12, real);
  // The checksum is computed over the header with its own field set to spaces, as tar requires.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits and a NUL; the eighth byte keeps the space from the memset.
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string padded = data;
  // The body is padded to a whole 512-byte block.
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return std::string(h, sizeof h) + padded;
}

// A pax entry with a sparse map (the GNU 1.0 form), as the tar library writes it.
std::string pax_sparse_entry(const std::string& name, uint64_t real, const std::string& data) {
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  EXPECT_EQ(archive_write_set_format_pax(a.get()), ARCHIVE_OK);
  // With 512-byte blocks and a last block of 1 byte, the output is not padded beyond the two end
  // blocks, so subtracting 1024 at the return removes exactly those.
  archive_write_set_bytes_per_block(a.get(), 512);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  EXPECT_EQ(archive_write_open_memory(a.get(), buf.data(), buf.size(), &used), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // The size is the file's real length; the single sparse region below holds the data at its end.
  archive_entry_set_size(entry, static_cast<la_int64_t>(real));
  archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(real - data.size()),
                                 static_cast<la_int64_t>(data.size()));
  EXPECT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK);
  archive_write_data(a.get(), data.data(), data.size());
  archive_entry_free(entry);
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  return std::string(buf.data(), used - 1024);
}

// Entries that no snapshot holds are refused before anything is written: a sparse entry (whose
// holes a restore would otherwise write out, gigabytes from a few KiB of archive), links, devices
// and FIFOs, inside engine_state or not. An archive without a manifest is no snapshot at all.
TEST_F(SnapshotTest, RefusesEntryKindsNoSnapshotHolds) {
  const std::vector<std::pair<std::string, std::string>> files{{"f", "data"}};
  // The snapshot without its end blocks, so a foreign entry can follow it within the same archive.
  const std::string snapshot = tar_stream(archive_of(files), tmp_.file("scratch.tar"));
  const std::string end(1024, '\0');
  // 2 << 30, the 2 GiB length the sparse entries declare.
  constexpr uint64_t TWO_GIB = uint64_t{2} << 30;
  auto refusal = [](const std::string& name, const std::string& kind) {
    return "snapshot integrity check failed: archive entry \"" + name + "\" is " + kind +
           ", which no snapshot holds";
  };
  // One foreign entry as stream bytes, also without end blocks.
  auto with = [&](const TarEntry& e) { return tar_stream({e}, tmp_.file("scratch.tar")); };
  struct Case {
    const char* name;
    std::string archive;
    std::string message;
  } cases[] = {
      {"GNU sparse", snapshot + gnu_sparse_entry("engine_state/big", TWO_GIB, "tail") + end,
       refusal("engine_state/big", "a sparse file")},
      {"pax sparse", snapshot + pax_sparse_entry("engine_state/big", TWO_GIB, "tail") + end,
       refusal("engine_state/big", "a sparse file")},
      {"sparse manifest", gnu_sparse_entry("manifest.json", TWO_GIB, "{}") + snapshot + end,
       refusal("manifest.json", "a sparse file")},
      {"symbolic link", snapshot + with({"engine_state/ln", "", AE_IFLNK, "/etc/passwd"}) + end,
       refusal("engine_state/ln", "a symbolic link")},
      {"hard link", snapshot + with({"engine_state/hard", "", AE_IFREG, "engine_state/f"}) + end,
       refusal("engine_state/hard", "a hard link")},
      {"FIFO outside the state dir", snapshot + with({"elsewhere/fifo", "", AE_IFIFO}) + end,
       refusal("elsewhere/fifo", "a FIFO")},
      {"device", snapshot + with({"engine_state/dev", "", AE_IFCHR}) + end,
       refusal("engine_state/dev", "a device")},
      {"no manifest", with({"engine_state/ln", "", AE_IFLNK, "/etc/passwd"}) + end,
       "not a Quellmar snapshot: manifest.json missing"},
  };
  const std::string target = tmp_.file("target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each archive is under 16 KiB, even where its sparse entry declares 2 GiB.
    EXPECT_LT(c.archive.size(), 16u * 1024);
    write_file(tmp_.file("in.tar"), c.archive);
    auto r = restore_snapshot(tmp_.file("in.tar"), target);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().message(), c.message);
    // Refused before anything is written: the target does not exist.
    EXPECT_FALSE(fs::exists(target));
    // Engine::restore_from gives the same message and also creates nothing.
    auto engine = Engine::restore_from(tmp_.file("in.tar"), target);
    ASSERT_FALSE(engine.is_ok());
    EXPECT_EQ(engine.error().message(), c.message);
    EXPECT_FALSE(fs::exists(target));
  }
  // The same archive without the foreign entry restores.
  write_file(tmp_.file("in.tar"), snapshot + end);
  QM_ASSERT_OK(restore_snapshot(tmp_.file("in.tar"), target));
  EXPECT_EQ(read_file(target + "/f"), "data");
}

}  // namespace
}  // namespace quellmar
