// The bootstrap archive and its import: the file helpers, the build and
// clean-up, archives from a peer that break the rules (lying sizes, links,
// paths that leave their folder, wrong digests).
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "db/handle.h"
#include "db/sync/bootstrap.h"
#include "db/sync/bootstrap_archive.h"
#include "db/sync/bootstrap_import.h"
#include "db/sync/sync_files.h"
#include "db/sync/zip_archive.h"
#include "archive_fixture.h"
#include "sync_fixture.h"

namespace tavrin::db::sync {
namespace {

namespace fs = std::filesystem;
using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;
using testing::add_asset;
using testing::add_block;
using testing::add_page;
using testing::exec;
using testing::one;
using testing::ArchiveTest;
using testing::names_in;
using testing::TestDb;

// The path helper, the build and the import are all expected to refuse a bad path with this text,
// and it is compared in full.
constexpr const char* kUnsafe = "Unsafe attachment path in bootstrap archive";

// Covers three helpers in turn: the path join, the file digest and the archive name. A failed
// ASSERT in one part ends the whole test, so the later parts do not run.
TEST(SyncFiles, JoinDigestAndArchiveNames) {
  struct Case {
    const char* rel;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"assets/a.png", "/b/assets/a.png"}, {"./assets//a", "/b/assets/a"}, {"", "/b"},
      {"a\\b", "/b/a/b"},                  {"...", "/b/..."},             {"a..b/..c", "/b/a..b/..c"},
      {"../x", nullptr},                   {"a/../../x", nullptr},        {"a\\..\\x", nullptr},
      {"/etc/passwd", nullptr},            {"\\\\host\\share", nullptr},  {"C:", nullptr},
      {"c:\\x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // Backslashes count as separators, and "." segments and doubled slashes vanish, so
    // "./assets//a" gives "/b/assets/a". A ".." segment is refused even where the result would
    // stay inside: "a\..\x" would come to "/b/x". Dots within a longer name, as in "a..b", are
    // plain characters.
    auto r = join_safe_relative_path("/b", c.rel);
    // Ends the test on a mismatch, so that r->string() below is not reached for a refused path.
    ASSERT_EQ(r.ok(), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(r->string(), c.want);
    } else {
      EXPECT_EQ(r.status().message(), kUnsafe);
    }
  }
  TestDb t;
  // The digest of a file has to equal that of the same bytes in memory, both for 65536 bytes and
  // for none.
  const std::string piece(65536, 'z');
  write_file(t.dir() / "empty", "");
  write_file(t.dir() / "piece", piece);
  EXPECT_EQ(*sha256_file_hex(t.dir() / "empty"), sha256_hex(""));
  EXPECT_EQ(*sha256_file_hex(t.dir() / "piece"), sha256_hex(piece));
  // A missing file is an error and must not pass for an empty one, which does have a digest.
  EXPECT_FALSE(sha256_file_hex(t.dir() / "none").ok());

  // Every UUID form names the one file the build writes.
  const std::string want = (fs::path("/d") / "sync-bootstrap" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.zip").string();
  // Hyphens, letter case, braces and the urn prefix make no difference: the name that comes back
  // is the lower-case, hyphenated one.
  for (std::string id : {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D",
                         "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", "urn:uuid:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}) {
    EXPECT_EQ(sync_bootstrap_archive_path("/d", id)->string(), want) << id;
  }
  // The id becomes part of a path, so text that is no UUID is refused. The third is one digit
  // short. The last puts braces round the form without hyphens, which is refused although braces
  // and that form are each accepted on their own.
  for (std::string id : {"", "../x", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", "{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}"}) {
    EXPECT_EQ(sync_bootstrap_archive_path("/d", id).status().message(), "Invalid bootstrap snapshot id") << id;
  }
}

TEST(SyncArchiveRecords, Readers) {
  struct Case {
    const char* name;
    // The readers return results of different types; each lambda keeps just the Status, so one
    // table can hold them all.
    std::function<Status()> read;
    std::string want;
  } cases[] = {
      {"info null", [] { return parse_sync_bootstrap_info_value(nullptr).status(); },
       "invalid type: null, expected struct SyncBootstrapInfo"},
      {"info short array", [] { return parse_sync_bootstrap_info_value(json::array({"a", "b", "c", "d", 1, "f", 1, 1, 1, 1})).status(); },
       "invalid length 10, expected struct SyncBootstrapInfo with 11 elements"},
      {"info size -1",
       [] {
         // Five of the eleven fields are given, yet the bad size is what gets reported, ahead of
         // the fields that are absent.
         return parse_sync_bootstrap_info_value({{"snapshotId", "s"}, {"cloudDeviceId", "c"}, {"createdAt", "t"},
                                                 {"downloadUrl", "u"}, {"sizeBytes", -1}})
             .status();
       },
       "invalid value: integer `-1`, expected u64"},
      {"manifest version", [] { return parse_bootstrap_manifest_json(R"({"version":4294967296})").status(); },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"manifest assets null",
       [] {
         // A null list is refused rather than read as an empty one. Column 100 is the last letter
         // of null, as 96 characters come before the word.
         return parse_bootstrap_manifest_json(
                    R"({"version":1,"snapshotId":"s","cloudDeviceId":"c","createdAt":"t","snapshotSha256":"h","assets":null})")
             .status();
       },
       "invalid type: null, expected a sequence at line 1 column 100"},
      {"manifest trailing", [] { return parse_bootstrap_manifest_json("[1,\"s\",\"c\",\"t\",\"h\",[]] 5").status(); },
       "trailing characters at line 1 column 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages are compared whole, positions included. Columns start at 1: in
    // {"version":4294967296} the digits fill columns 12 to 21 and the error sits on the last one.
    // In the trailing case the array closes at column 22 and the stray 5 is at 24.
    EXPECT_EQ(c.read().message(), c.want);
  }
  BootstrapManifest m;
  m.snapshot_id = "s";
  // Just the id was set: the version starts out as 1, and empty fields are written rather than
  // left out. The two-space indentation and the lack of a final newline are part of the
  // comparison.
  EXPECT_EQ(write_bootstrap_manifest_json(m),
            "{\n  \"version\": 1,\n  \"snapshotId\": \"s\",\n  \"cloudDeviceId\": \"\",\n  \"createdAt\": \"\",\n"
            "  \"snapshotSha256\": \"\",\n  \"assets\": []\n}");
  // What the writer produces has to be readable by the parser, and the 3 given here has to come
  // back as the row's size.
  m.assets.push_back({"h", "assets/a", 3});
  auto back = parse_bootstrap_manifest_json(write_bootstrap_manifest_json(m));
  ASSERT_OK(back);
  EXPECT_EQ(back->assets[0].size_bytes, 3u);
}

TEST_F(ArchiveTest, BuildListsRowsAndPacksEachFileOnce) {
  const SyncBootstrapInfo info = prepare();
  EXPECT_EQ(info.download_url, "/api/sync/bootstrap/" + info.snapshot_id);
  EXPECT_EQ(info.cloud_device_id, testing::device_id(cloud_.db()));
  EXPECT_EQ(info.asset_count, 2u);
  // Both rows count with the full length of the content, although the second one's size in the
  // manifest is 0. The total is therefore not the sum of the manifest's sizes.
  EXPECT_EQ(info.asset_bytes, 2 * bytes_.size());
  const fs::path archive = archive_of(info);
  // Size and digest describe the finished zip, so they hold only if nothing is written to it after
  // they are taken.
  EXPECT_EQ(info.size_bytes, fs::file_size(archive));
  EXPECT_EQ(info.sha256, sha256_hex(read_file(archive)));
  auto zip = ZipReader::open(archive);
  ASSERT_OK(zip);
  std::vector<std::string> names;
  for (const auto& e : zip->entries()) names.push_back(e.name);
  // The comparison includes the order: manifest, snapshot, then contents. An attachment's entry is
  // named after its hash and not after a row's path, which is how two rows come to share one
  // entry.
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "snapshot.json", "assets/" + hash_}));
  std::string manifest;
  // The entry may arrive in several pieces, so the callback appends them; a default Status tells
  // the reader to go on.
  ASSERT_OK(zip->read(*zip->find("manifest.json"), 1 << 20, "big", [&](std::string_view p) {
    manifest.append(p);
    return Status();
  }));
  auto m = parse_bootstrap_manifest_json(manifest);
  ASSERT_OK(m);
  ASSERT_EQ(m->assets.size(), 2u);
  EXPECT_EQ(m->assets[1].relative_path, "assets/2025/copy.bin");
  EXPECT_EQ(m->assets[1].size_bytes, 0u);  // a negative size

  // Clean-up by any form of the id; a second time finds nothing and is fine.
  std::string braces = "{" + info.snapshot_id + "}";
  EXPECT_OK(cleanup_sync_bootstrap(cloud_.dir(), braces));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_OK(cleanup_sync_bootstrap(cloud_.dir(), info.snapshot_id));
  // An archive that is already gone is fine, but text that is no UUID is an error.
  EXPECT_EQ(cleanup_sync_bootstrap(cloud_.dir(), "nope").message(), "Invalid bootstrap snapshot id");
}

TEST_F(ArchiveTest, BuildRefusesBadFiles) {
  struct Case {
    const char* name;
    std::string sql;
    std::string want;
  } cases[] = {
      {"file gone", "UPDATE assets SET relative_path='assets/none.bin' WHERE id='a2'",
       "Bootstrap asset is missing: assets/none.bin"},
      {"upper-case hash", "UPDATE assets SET sha256=upper(sha256) WHERE id='a1'",
       "Bootstrap asset hash mismatch: assets/2025/a.bin"},
      {"parent segment", "UPDATE assets SET relative_path='assets/../../x' WHERE id='a1'", kUnsafe},
      {"outside assets", "UPDATE assets SET relative_path='tavrin.db' WHERE id='a1'",
       "Bootstrap asset is missing: tavrin.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the seeded rows inside a savepoint. The change is not committed, so the
    // build has to read through this same connection to see it.
    exec(cloud_.db(), "SAVEPOINT c");
    exec(cloud_.db(), c.sql);
    auto info = prepare_sync_bootstrap(cloud_.handle());
    // ROLLBACK TO undoes the change but leaves the savepoint open, hence the RELEASE. Both run
    // before the assertions, so a failing one does not leave a transaction behind.
    exec(cloud_.db(), "ROLLBACK TO c; RELEASE c");
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.status().message(), c.want);
    // A failed build leaves no file, under the final name or another.
    EXPECT_EQ(names_in(cloud_.dir() / "sync-bootstrap"), std::set<std::string>{});
  }
}

// The final name only ever holds a whole archive; what nobody came back
// for goes after its lifetime, and at start-up so does everything a kill
// cut off. Nothing goes that the build did not write.
TEST_F(ArchiveTest, StaleArchivesAreSwept) {
  const SyncBootstrapInfo ready = prepare();
  const fs::path folder = cloud_.dir() / "sync-bootstrap";
  const std::string ready_name = ready.snapshot_id + ".zip";
  EXPECT_EQ(names_in(folder), std::set<std::string>{ready_name});
  const std::string whole = read_file(folder / ready_name);
  const std::chrono::hours day{24};
  // A file put in the folder with a given age, and whether it should survive each of two sweeps.
  // The sweeps run one after the other on the same files, so a file gone after the first cannot be
  // expected after the second.
  struct Planted {
    std::string name;
    std::string bytes;
    std::chrono::seconds age;
    // After a later build's sweep, where age decides: a temporary file of 5 seconds stays, one of
    // 25 hours goes.
    bool kept_while_serving;
    // After the start-up sweep, which also takes young leftovers: the temporary file of 5 seconds
    // and the archive cut to half its bytes go, while the whole archive of 23 hours stays.
    bool kept_at_start;
  } planted[] = {
      {"11111111-2222-4333-8444-555555555555.zip", whole, day + std::chrono::hours(1), false, false},
      {".11111111-2222-4333-8444-666666666666.zip.tmp", "part", day + std::chrono::hours(1), false, false},
      {".11111111-2222-4333-8444-777777777777.zip.tmp", "part", std::chrono::seconds(5), true, false},
      {"11111111-2222-4333-8444-888888888888.zip", whole.substr(0, whole.size() / 2), std::chrono::seconds(5), true,
       false},
      {"11111111-2222-4333-8444-999999999999.zip", whole, std::chrono::hours(23), true, true},
      // Not names the build writes.
      {"11111111-2222-4333-8444-AAAAAAAAAAAA.zip", "part", day * 2, true, true},
      {"notes.txt", "mine", day * 2, true, true},
      {".notes.zip.tmp", "mine", day * 2, true, true},
  };
  for (const Planted& p : planted) {
    // The age is set after the write, because writing renews the file's time.
    write_file(folder / p.name, p.bytes);
    ::tavrin::testing::set_file_age(folder / p.name, p.age);
  }
  // A link under an archive's name is left, and so is what it points to.
  write_file(cloud_.dir() / "elsewhere.zip", "x");
  // The name has the form the build writes, all in lower case, so it is being a link that has to
  // save it.
  fs::create_symlink(cloud_.dir() / "elsewhere.zip", folder / "11111111-2222-4333-8444-bbbbbbbbbbbb.zip");
  ::tavrin::testing::set_file_age(folder / "11111111-2222-4333-8444-bbbbbbbbbbbb.zip", day * 2);

  // The pointer to member picks the column to check, so the same lambda serves both sweeps.
  const auto expect_kept = [&](bool Planted::*kept) {
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(folder / p.name), p.*kept) << p.name;
    EXPECT_TRUE(fs::is_symlink(folder / "11111111-2222-4333-8444-bbbbbbbbbbbb.zip"));
    EXPECT_TRUE(fs::exists(cloud_.dir() / "elsewhere.zip"));
  };
  // A new build removes only what passed the lifetime: other builds may
  // be under way.
  const SyncBootstrapInfo next = prepare();
  expect_kept(&Planted::kept_while_serving);
  // The first archive is well within its lifetime, so a second build leaves it next to its own.
  EXPECT_TRUE(fs::exists(folder / ready_name));
  EXPECT_TRUE(fs::exists(folder / (next.snapshot_id + ".zip")));

  // The two counted are the young temporary file and the half archive; the two files of 25 hours
  // went with the build before.
  EXPECT_EQ(remove_stale_bootstrap_archives(cloud_.dir(), ArchiveSweep::kAtStart), 2u);
  expect_kept(&Planted::kept_at_start);
  EXPECT_EQ(read_file(folder / ready_name), whole);
}

TEST_F(ArchiveTest, ImportPlacesEveryRowsFile) {
  const SyncBootstrapInfo info = prepare();
  // One destination already holds the same bytes: it is left alone.
  write_file(fresh_.dir() / "assets/2025/a.bin", bytes_);
  ASSERT_OK(import(info, archive_of(info)));
  EXPECT_EQ(one(fresh_.db(), "SELECT content FROM blocks WHERE id='b1'"), "text b1");
  // The archive holds the content once, so this second row's file has to be filled from the same
  // entry as the first.
  EXPECT_EQ(read_file(fresh_.dir() / "assets/2025/copy.bin"), bytes_);
  EXPECT_EQ(read_file(fresh_.dir() / "assets/2025/a.bin"), bytes_);
  EXPECT_FALSE(fs::exists(fresh_.dir() / ("assets/2025/bootstrap-" + info.snapshot_id + ".tmp")));
  // The mark names the applied snapshot. begin_sync_bootstrap accepts a database that already has
  // content when this mark names the snapshot it is asked to begin.
  EXPECT_EQ(one(fresh_.db(), "SELECT value FROM sync_cursors WHERE key='bootstrap_applied'"), info.snapshot_id);
}

// The parts of an archive, changed by a case before they are zipped.
struct Parts {
  BootstrapManifest manifest;
  // The manifest carries a digest of this text, so changing one without the other makes the two
  // disagree.
  std::string snapshot;
  struct Entry {
    std::string name;
    // The file's bytes or, when link is set, the path the link points to.
    std::string data;
    bool link = false;
  };
  std::vector<Entry> entries;  // after manifest.json and snapshot.json
  bool drop_snapshot = false;
};

// Packs the parts as they stand, without checking them, so that a case can produce an archive the
// build would not. A failed ASSERT_EQ returns from this helper and not from the test that called
// it.
void write_zip(const fs::path& path, const Parts& p) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  std::vector<Parts::Entry> all = {{"manifest.json", write_bootstrap_manifest_json(p.manifest)}};
  if (!p.drop_snapshot) all.push_back({"snapshot.json", p.snapshot});
  all.insert(all.end(), p.entries.begin(), p.entries.end());
  for (const Parts::Entry& e : all) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.link ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    // A link entry carries its target in the header and has no data, so both the size and the
    // write below are left to regular files.
    if (e.link) {
      archive_entry_set_symlink(entry, e.data.c_str());
    } else {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (!e.link) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory, which declare_size needs to find in the file.
  archive_write_close(a);
  archive_write_free(a);
}

// Rewrites the uncompressed size that the local header and the central
// directory declare for `name`.
void declare_size(const fs::path& path, const std::string& name, uint32_t size) {
  std::string z = read_file(path);
  struct Header {
    const char* sig;
    // Offsets from the start of the signature to the uncompressed size, the name's length and the
    // name. They differ between the two kinds of header.
    size_t size_at, name_len_at, name_at;
  } headers[] = {{"PK\x03\x04", 22, 26, 30}, {"PK\x01\x02", 24, 28, 46}};
  for (const Header& h : headers) {
    for (size_t at = z.find(h.sig); at != std::string::npos; at = z.find(h.sig, at + 4)) {
      // The length is two bytes, low byte first: "manifest.json" has 13 characters, stored as 0d
      // 00. The casts keep a byte above 0x7f from turning negative.
      const size_t len = static_cast<uint8_t>(z[at + h.name_len_at]) | static_cast<uint8_t>(z[at + h.name_len_at + 1]) << 8;
      // Equal only if the length matches too, so other entries are passed over, as are signature
      // bytes that turn up by chance without this name after them.
      if (z.compare(at + h.name_at, len, name) != 0) continue;
      // Writes the size low byte first: 32 MiB is 0x02000000 and becomes 00 00 00 02. The data
      // itself stays as it was, so the header no longer tells the truth.
      for (size_t i = 0; i < 4; ++i) z[at + h.size_at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
  }
  write_file(path, z);
}

TEST_F(ArchiveTest, ImportRefusesArchivesThatBreakTheRules) {
  const SyncBootstrapInfo info = prepare();
  auto packet = build_sync_bootstrap_packet(cloud_.db(), info.snapshot_id);
  ASSERT_OK(packet);
  // Builds a fresh set of valid parts on each call, so what one case spoils does not reach the
  // next.
  auto good = [&] {
    Parts p;
    p.manifest.snapshot_id = info.snapshot_id;
    p.manifest.cloud_device_id = info.cloud_device_id;
    p.snapshot = compact_text(SyncBootstrapPacket{packet->packet, info.table_count, info.row_count});
    // Taken from the very text that goes into the archive, so the digest holds until a case
    // changes it.
    p.manifest.snapshot_sha256 = sha256_hex(p.snapshot);
    p.manifest.assets = {{hash_, "assets/2025/a.bin", 5}, {hash_, "assets/2025/copy.bin", 0}};
    p.entries = {{"assets/" + hash_, bytes_}};
    return p;
  };
  fs::create_directories(fresh_.dir() / "outside");
  fs::create_directories(fresh_.dir() / "assets");
  // A path through this link has no ".." in it and starts with assets/, yet leads out of that
  // folder.
  fs::create_directory_symlink(fresh_.dir() / "outside", fresh_.dir() / "assets/link");
  const std::string big_name = "assets/" + hash_;
  struct Case {
    const char* name;
    // Edits the parts before they are zipped; null when the case needs no such change.
    std::function<void(Parts&)> change;
    // Edits the finished zip, for headers that write_zip would not produce; may be null as well.
    std::function<void(const fs::path&)> patch;
    // The full message, or just its beginning when it ends in an asterisk.
    std::string want;
  } cases[] = {
      {"manifest version 2", [](Parts& p) { p.manifest.version = 2; }, nullptr,
       "Bootstrap manifest does not match the prepared snapshot"},
      {"one row more", [&](Parts& p) { p.manifest.assets.push_back(p.manifest.assets[0]); }, nullptr,
       "Bootstrap manifest does not match the prepared snapshot"},
      {"upper-case snapshot digest",
       [](Parts& p) {
         // The digest is still the right number, but it is compared as text, so capitals are a
         // mismatch.
         for (char& c : p.manifest.snapshot_sha256) c = static_cast<char>(std::toupper(c));
       },
       nullptr, "Bootstrap database payload checksum mismatch"},
      {"no snapshot", [](Parts& p) { p.drop_snapshot = true; }, nullptr, "specified file not found in archive"},
      {"attachment missing", [](Parts& p) { p.entries.clear(); }, nullptr,
       "Bootstrap attachment is missing: " + hash_},
      {"attachment bytes wrong", [](Parts& p) { p.entries[0].data = "other bytes here"; }, nullptr,
       "Bootstrap attachment checksum mismatch: " + hash_},
      {"attachment is a link", [](Parts& p) { p.entries[0] = {p.entries[0].name, "/etc/passwd", true}; }, nullptr,
       kUnsafe},
      {"path with ..", [](Parts& p) { p.manifest.assets[1].relative_path = "assets/../outside/x.bin"; }, nullptr,
       kUnsafe},
      {"absolute path", [](Parts& p) { p.manifest.assets[1].relative_path = "/tmp/x.bin"; }, nullptr, kUnsafe},
      {"outside assets", [](Parts& p) { p.manifest.assets[1].relative_path = "outside/x.bin"; }, nullptr, kUnsafe},
      {"through a link", [](Parts& p) { p.manifest.assets[1].relative_path = "assets/link/x.bin"; }, nullptr,
       kUnsafe},
      {"hash that climbs", [](Parts& p) {
         // Two rows, to match the announced count of two; with another number the manifest would
         // be refused before the hash is looked at. The entry's name is "assets/" followed by that
         // hash.
         p.manifest.assets = {{"../../outside/y", "assets/y.bin", 1}, {"../../outside/y", "assets/z.bin", 1}};
         p.entries = {{"assets/../../outside/y", "y"}};
       }, nullptr, kUnsafe},
      {"manifest declares 32 MiB", nullptr, [](const fs::path& z) { declare_size(z, "manifest.json", 32u << 20); },
       "Bootstrap archive entry is too large: manifest.json"},
      {"attachment larger than announced", nullptr,
       [&](const fs::path& z) { declare_size(z, big_name, 1u << 30); },
       "Bootstrap archive entry is too large: " + big_name},
      {"entry lies: shorter than its data", nullptr,
       [&](const fs::path& z) { declare_size(z, "manifest.json", 10); }, "ZIP uncompressed data is wrong size*"},
  };
  const fs::path zip = fresh_.dir() / "case.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p = good();
    if (c.change) c.change(p);
    write_zip(zip, p);
    // Has to follow write_zip, which writes the file anew for each case.
    if (c.patch) c.patch(zip);
    SyncBootstrapInfo expected = info;
    Status st = import(expected, zip);
    if (c.want.ends_with('*')) {  // the zip reader's own words
      EXPECT_TRUE(st.message().starts_with(c.want.substr(0, c.want.size() - 1))) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want);
    }
    // Nothing applied, nothing placed, nothing outside.
    EXPECT_EQ(one(fresh_.db(), "SELECT COUNT(*) FROM blocks"), "0");
    // Not even the folder may have been made. The cases share fresh_, so a leftover from one would
    // also show up in those after it.
    EXPECT_FALSE(fs::exists(fresh_.dir() / "assets/2025"));
    EXPECT_TRUE(fs::is_empty(fresh_.dir() / "outside"));
  }
  // A different file where one goes: refused before the snapshot applies.
  write_file(fresh_.dir() / "assets/2025/copy.bin", "mine");
  // The archive is valid this time, so the refusal comes from the local file alone.
  write_zip(zip, good());
  EXPECT_EQ(import(info, zip).message(), "A different local file already exists at assets/2025/copy.bin");
  EXPECT_EQ(one(fresh_.db(), "SELECT COUNT(*) FROM blocks"), "0");
  EXPECT_EQ(read_file(fresh_.dir() / "assets/2025/copy.bin"), "mine");
}

}  // namespace
}  // namespace tavrin::db::sync
