// The asset catalogue and its files: link extraction, pasting with
// de-duplication by digest, links inserted into blocks, paths that must
// stay inside the assets folder, listings and statistics, the reference
// rebuild, and deletion of rows with their files, all-or-nothing.
#include "db/assets/assets.h"

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "support/test_db.h"

namespace tavrin::assets {
namespace {

namespace fs = std::filesystem;

// The month folder in stored paths comes from this stamp: "2024-03-05..." gives "assets/2024/03/".
// The path checks, the linked "2024" folder and the outside "2024/03" folder below all rest on it,
// so another month here means changing those too.
constexpr const char* kNow = "2024-03-05T10:00:00+00:00";

// Googletest builds a new fixture for each test, so catalogue rows and files do not carry over
// from one test to the next. The helpers use EXPECT, not ASSERT, because they return values: a
// failure is recorded and a default value goes back to the test.
class AssetsTest : public ::testing::Test {
 protected:
  db::Database& db() { return tdb_.db(); }
  const fs::path& dir() const { return tdb_.dir(); }
  // The ASSERT leaves SetUp before p->id is read when the page could not be made, and googletest
  // then skips the test body, so no test runs with an empty page_.
  void SetUp() override {
    auto p = pages::create_page(db(), "Notes");
    ASSERT_OK(p);
    page_ = p->id;
  }
  // Each call moves pos_ on first, so the blocks of a test get positions 1, 2, 3 and so on at the
  // top level of page_. A failed creation yields an empty id.
  std::string block(const std::string& content) {
    auto b = blocks::create_block(db(), page_, std::nullopt, content, ++pos_, std::nullopt);
    EXPECT_OK(b);
    return b.ok() ? b->id : std::string();
  }
  std::string content(const std::string& id) {
    auto b = blocks::get_block(db(), id);
    EXPECT_OK(b);
    return b.ok() ? b->content : std::string();
  }
  // For pastes that must succeed. Tests that expect a refusal call paste_asset themselves, since
  // this helper would record the error as a test failure. With no target block the asset is stored
  // without being linked anywhere.
  InsertionResult paste(std::string_view name, std::string_view bytes, const std::optional<std::string>& target = {},
                        const std::string& space = "default", const std::optional<std::string>& mime = {}) {
    auto r = paste_asset(db(), dir(), name, bytes, mime, target, space, kNow);
    EXPECT_OK(r);
    return r.ok() ? *r : InsertionResult{};
  }
  // A catalogue row written directly, for paths the paste never writes.
  Asset row(const std::string& id, const std::string& relative_path, std::optional<std::string> source = "paste",
            const std::string& created_at = kNow) {
    // Both names are made from the id, and no file is written. The space is left as Asset has it;
    // the rebuild and digest tests expect to find such rows in "default".
    Asset a;
    a.id = id;
    a.original_name = id + ".bin";
    a.stored_name = id + ".bin";
    a.relative_path = relative_path;
    a.import_source = std::move(source);
    a.created_at = created_at;
    auto r = insert_asset(db(), a);
    EXPECT_OK(r);
    return r.ok() ? *r : Asset{};
  }
  // The query must yield one row with a number in its first column, as COUNT(*) does even when
  // nothing matches. Callers paste ids straight into the text, which works because the ids used
  // here contain no quote.
  int64_t count(const std::string& sql) {
    db::Stmt s = db().prepare_uncached(sql);
    EXPECT_OK(s.step_row());
    return s.int64(0);
  }
  // Counts regular files at every depth, so the year and month folders themselves add nothing. It
  // returns 0 when no paste has created the folder yet, which lets tests check that a failed paste
  // left no file behind.
  size_t files_under_assets() {
    size_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir() / "assets")) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir() / "assets", ec)) n += e.is_regular_file();
    return n;
  }

  // The database and the data folder come from this one object, so the paths in the rows and the
  // files on disk belong together.
  testing::TestDb tdb_;
  std::string page_;
  // The position given to the last block; 0 means none has been made yet.
  double pos_ = 0;
};

TEST(ExtractAssetIds, PrefixOrderThenTextOrder) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"repeats once", "see asset:a1 and tavrin://asset/b2 and asset:a1", {"a1", "b2"}},
      {"short form first", "tavrin://asset/b2 then asset:a1", {"a1", "b2"}},
      {"a full stop ends the id", "![x](asset:abc.png)", {"abc"}},
      {"dashes and underscores", "asset:asset_9f-x/y", {"asset_9f-x"}},
      {"empty run skipped", "asset: blank, asset:ok", {"ok"}},
      {"case sensitive", "ASSET:x Tavrin://asset/y", {}},
      {"both forms of one id", "asset:same tavrin://asset/same", {"same"}},
      {"nothing", "plain text", {}},
  };
  // An id runs over letters, digits, "_" and "-" and stops at anything else: "asset:asset_9f-x/y"
  // gives "asset_9f-x". In "asset: blank, asset:ok" the first run is empty, so it is passed over
  // and the search goes on to "ok".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_asset_ids(c.text), c.want);
  }
}

// Bytes are the same asset when their digest matches within one space; the file name plays no
// part. The test goes from the first paste to a repeat, to another space, and then to a repeat
// whose stored file has vanished.
TEST_F(AssetsTest, PastingTheSameBytesTwiceKeepsOneFile) {
  InsertionResult first = paste("Photo.JPG", "jpeg bytes", std::nullopt, "default", "image/jpeg");
  const Asset& a = first.asset;
  EXPECT_TRUE(a.id.starts_with("asset_"));
  EXPECT_EQ(a.original_name, "Photo.JPG");
  // The name on disk is the new id plus the extension with its case kept, so two files called
  // Photo.JPG cannot collide.
  EXPECT_EQ(a.stored_name, a.id + ".JPG");
  EXPECT_EQ(a.relative_path, "assets/2024/03/" + a.stored_name);
  EXPECT_EQ(a.sha256, sha256_hex("jpeg bytes"));
  // "jpeg bytes" is 4 + 1 + 5 = 10 bytes long.
  EXPECT_EQ(a.size_bytes, 10);
  EXPECT_EQ(a.import_source, "paste");
  EXPECT_EQ(a.mime_type, "image/jpeg");
  EXPECT_EQ(a.created_at, kNow);
  EXPECT_EQ(a.updated_at, kNow);
  EXPECT_EQ(a.metadata_json, "{}");
  // No target block was given, so there is neither a link text nor a reference to report.
  EXPECT_EQ(first.inserted_markdown, std::nullopt);
  EXPECT_EQ(first.inserted_ref, std::nullopt);
  EXPECT_EQ(testing::read_file(dir() / a.relative_path), "jpeg bytes");

  // The repeat comes under another name and still returns the first asset's id. The file count
  // staying at 1 shows that no second copy was written under the same row.
  EXPECT_EQ(paste("again.jpg", "jpeg bytes").asset.id, a.id);
  EXPECT_EQ(files_under_assets(), 1u);
  Asset other = paste("Photo.JPG", "jpeg bytes", std::nullopt, "work").asset;  // another space: its own copy
  EXPECT_NE(other.id, a.id);
  EXPECT_EQ(files_under_assets(), 2u);

  // The earliest asset lost its file: the next paste stores a new one.
  fs::remove(dir() / a.relative_path);
  // The row of the first asset is still in the catalogue with the same digest. Returning it would
  // hand out an asset whose bytes cannot be read, so a digest match counts only while its file
  // exists.
  Asset fresh = paste("Photo.JPG", "jpeg bytes").asset;
  EXPECT_NE(fresh.id, a.id);
  EXPECT_EQ(testing::read_file(dir() / fresh.relative_path), "jpeg bytes");
  EXPECT_EQ(testing::status_text(paste_asset(db(), dir(), "x", "", std::nullopt, std::nullopt, "default", kNow)),
            "Asset bytes cannot be empty");
}

// The stored name takes nothing from the given name but the cleaned extension of its last
// component, while original_name keeps the text as given. "../../etc/passwd" therefore stays
// readable as a name but has no influence on the folder written to.
TEST_F(AssetsTest, StoredNamesKeepOnlyTheExtensionsLettersAndDigits) {
  struct Case {
    const char* name;
    const char* file_name;
    const char* original_name;
    const char* suffix;
  } cases[] = {
      {"case kept", "Photo.JPG", "Photo.JPG", ".JPG"},
      {"other characters dropped", "scan.p-n g", "scan.p-n g", ".png"},
      {"blank name", "   ", "pasted-asset", ""},
      {"ending in a dot", "notes.", "notes.", ""},
      {"only a leading dot", ".profile", ".profile", ""},
      {"only other characters", "x.--", "x.--", "."},
      {"a path is only a name", "../../etc/passwd", "../../etc/passwd", ""},
      {"the last component counts", "a.b/c", "a.b/c", ""},
  };
  int n = 0;
  // In "scan.p-n g" the part after the last dot is "p-n g", which loses "-" and the space and
  // becomes ".png". For "x.--" nothing is left but the dot, which stays. "notes." and ".profile"
  // count as having no extension, and in "a.b/c" the dot belongs to a folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter makes the bytes differ ("bytes 0", "bytes 1"). With equal bytes de-duplication
    // would return the first asset for each case, and the name checks would fail.
    Asset a = paste(c.file_name, "bytes " + std::to_string(n++)).asset;
    EXPECT_EQ(a.original_name, c.original_name);
    EXPECT_EQ(a.stored_name, a.id + c.suffix);
    EXPECT_EQ(a.relative_path, "assets/2024/03/" + a.stored_name);
    EXPECT_TRUE(fs::is_regular_file(dir() / a.relative_path));
  }
  // One file for each of the 8 cases: no paste was merged with an earlier one, and none landed
  // outside the folder.
  EXPECT_EQ(files_under_assets(), std::size(cases));
}

TEST_F(AssetsTest, PastingIntoABlockAppendsItsLinkOnce) {
  // An empty block receives the link alone. Text already there is kept and followed by a newline
  // and the link, as the PDF case below shows.
  std::string empty = block("");
  InsertionResult r = paste("shot.png", "png", empty, "default", "image/png");
  const std::string link = "tavrin://asset/" + r.asset.id;
  EXPECT_EQ(r.inserted_markdown, "![shot.png](" + link + ")");
  EXPECT_EQ(content(empty), "![shot.png](" + link + ")");
  ASSERT_TRUE(r.inserted_ref.has_value());
  // A block reference names the block twice, in ref_id and in block_id. The page is not passed to
  // the paste; it is found from the block.
  EXPECT_EQ(r.inserted_ref->ref_type, "block");
  EXPECT_EQ(r.inserted_ref->ref_id, empty);
  EXPECT_EQ(r.inserted_ref->block_id, empty);
  EXPECT_EQ(r.inserted_ref->page_id, page_);

  std::string note = block("note");
  // The MIME type chooses the form of the link: image/png gave "![...]", application/pdf gives the
  // plain "[...]".
  InsertionResult pdf = paste("paper.pdf", "pdf", note, "default", "application/pdf");
  EXPECT_EQ(content(note), "note\n[paper.pdf](tavrin://asset/" + pdf.asset.id + ")");  // no "!" for a PDF

  // A block that already mentions the asset keeps its text; the reference
  // is still recorded (once).
  std::string mentions = block("see asset:" + r.asset.id);
  // The bytes "png" match the first paste, so this returns that asset. The block mentions it in
  // the short form while the paste would write the long one; either form counts as a mention and
  // holds back a second link.
  InsertionResult again = paste("shot.png", "png", mentions);
  EXPECT_EQ(again.asset.id, r.asset.id);
  EXPECT_EQ(again.inserted_markdown, std::nullopt);
  ASSERT_TRUE(again.inserted_ref.has_value());
  EXPECT_EQ(content(mentions), "see asset:" + r.asset.id);
  auto usage = get_asset_usage(db(), r.asset.id);
  ASSERT_OK(usage);
  // The two references come from the blocks `empty` and `mentions`. The block `note` holds the
  // PDF, which is a different asset.
  EXPECT_EQ(usage->size(), 2u);

  Asset blank = row("asset_blank", "assets/x");
  // The name is blanked in this copy alone; the row still says "asset_blank.bin". The link text
  // "asset" below thus shows that the name is taken from the object passed in, with a fixed word
  // standing in for a blank one.
  blank.original_name = "  ";
  auto inserted = insert_asset_into_block(db(), blank, note, "default", kNow);
  ASSERT_OK(inserted);
  EXPECT_EQ(inserted->second, "[asset](tavrin://asset/asset_blank)");
  // A block id of nothing but spaces is treated like no block at all: the call succeeds and
  // reports no reference, instead of failing as an unknown id does.
  auto none = insert_asset_into_block(db(), blank, std::string("  "), "default", kNow);
  ASSERT_OK(none);
  EXPECT_FALSE(none->first.has_value());
}

TEST_F(AssetsTest, FailedPasteLeavesNoRowAndNoFile) {
  // An unknown block is an error for the whole paste, even though the bytes themselves are fine.
  // The row and file counts at the end of the test cover this attempt as well as the next one.
  auto unknown =
      paste_asset(db(), dir(), "a.png", "bytes", std::nullopt, std::string("no-such-block"), "default", kNow);
  EXPECT_EQ(testing::status_text(unknown), "Query returned no rows");

  // A later step fails after the file was written: the file goes again.
  ASSERT_OK(db().exec("CREATE TRIGGER fail_refs BEFORE INSERT ON asset_refs BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  // The trigger refuses inserts into asset_refs alone, so this block can still be created after
  // it, and the paste gets as far as recording its reference.
  std::string target = block("text");
  auto failed = paste_asset(db(), dir(), "a.png", "bytes", std::nullopt, target, "default", kNow);
  EXPECT_EQ(testing::status_text(failed), "boom");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(files_under_assets(), 0u);
  EXPECT_EQ(content(target), "text");
  // Autocommit being on again proves that the failed paste did not leave its transaction open,
  // which would swallow later writes on this connection.
  EXPECT_TRUE(db().autocommit());
}

// Here "assets" is a real folder and the link sits one level lower, at "2024", so checking the top
// folder alone would not be enough. The outside folder must stay empty: not even the month folder
// "03" may be created through the link.
TEST_F(AssetsTest, PasteRefusesAFolderThatLeadsOutside) {
  testing::TempDir outside;
  fs::create_directories(dir() / "assets");
  fs::create_directory_symlink(outside.path(), dir() / "assets" / "2024");
  auto r = paste_asset(db(), dir(), "a.png", "bytes", std::nullopt, std::nullopt, "default", kNow);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
}

// Where a file may be read from depends on import_source. Pasted rows hold a path relative to the
// data folder, local rows an absolute one; both must end, after links are followed, at a regular
// file inside the assets folder. Link rows have no file.
TEST_F(AssetsTest, FilesAreFoundOnlyInsideTheAssetsFolder) {
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.txt", "secret");
  testing::write_file(dir() / "assets/2024/03/good.bin", "good");
  testing::write_file(dir() / "notes.txt", "beside the database");
  // A folder whose name looks like a file's: existing at the right place is not enough, it has to
  // be a regular file.
  fs::create_directories(dir() / "assets/2024/dir.bin");
  // The two links differ in where they lead. link.bin goes to the outside folder and is refused;
  // inner.bin goes to good.bin beside it and is accepted, so links as such are not forbidden.
  fs::create_symlink(outside.path() / "secret.txt", dir() / "assets/2024/03/link.bin");
  fs::create_symlink(dir() / "assets/2024/03/good.bin", dir() / "assets/2024/03/inner.bin");
  // The NUL case needs its explicit length: "assets/2024/03/good.bin" has 23 characters, and the
  // NUL and "x" make 25. System calls stop at the NUL and would find good.bin, so the whole string
  // has to be judged.
  struct Case {
    const char* name;
    std::string relative_path;
    std::optional<std::string> source;
    bool missing;
  } cases[] = {
      {"stored file", "assets/2024/03/good.bin", "paste", false},
      {"no import source", "assets/2024/03/good.bin", std::nullopt, false},
      {"symlink inside the folder", "assets/2024/03/inner.bin", "paste", false},
      {"symlink leading outside", "assets/2024/03/link.bin", "paste", true},
      {"parent component", "assets/../notes.txt", "paste", true},
      {"outside the assets folder", "notes.txt", "paste", true},
      {"the database itself", "tavrin.db", "paste", true},
      {"absolute path", (outside.path() / "secret.txt").string(), "paste", true},
      {"NUL byte", std::string("assets/2024/03/good.bin\0x", 25), "paste", true},
      {"a directory", "assets/2024/dir.bin", "paste", true},
      {"no such file", "assets/2024/03/none.bin", "paste", true},
      {"link assets have no file", "https://example.com/x", "url", false},
      {"local file outside the assets folder", (outside.path() / "secret.txt").string(), "local", true},
      {"local file inside the assets folder", (dir() / "assets/2024/03/good.bin").string(), "local", false},
      {"local link leading outside", (dir() / "assets/2024/03/link.bin").string(), "local", true},
      {"local directory", outside.path().string(), "local", true},
      {"local relative path", "notes.txt", "local", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asset a = row("asset_" + std::to_string(n++), c.relative_path, c.source);
    EXPECT_EQ(asset_is_missing(dir(), a), c.missing);
    auto bytes = read_asset_file(dir(), a);
    // A link asset is not missing, since it has no file to lose, yet it has no bytes to read
    // either. Reading it gives the same error as a file that is gone.
    if (c.missing || c.source == "url") {
      EXPECT_EQ(testing::status_text(bytes), "Asset file is missing");
    } else {
      EXPECT_OK(bytes);
    }
  }
}

// An assets folder replaced by a link to a folder elsewhere is refused,
// not followed: nothing there is read, written or deleted.
TEST_F(AssetsTest, AnAssetsFolderThatIsALinkLeadsNowhere) {
  testing::TempDir outside;
  // The file sits at the very path the row below names, so it would be found if the link were
  // followed. It is also the month folder that a paste at kNow would write to.
  testing::write_file(outside.path() / "2024/03/kept.bin", "outside");
  fs::create_directory_symlink(outside.path(), dir() / "assets");
  Asset a = row("asset_linked", "assets/2024/03/kept.bin");

  EXPECT_TRUE(asset_is_missing(dir(), a));
  EXPECT_EQ(testing::status_text(read_asset_file(dir(), a)), "Asset file is missing");
  auto pasted = paste_asset(db(), dir(), "a.png", "bytes", std::nullopt, std::nullopt, "default", kNow);
  EXPECT_EQ(testing::status_text(pasted),
            "Asset folder lies outside the data directory: " + (dir() / "assets").string());
  // Deletion is asked to remove the file too. A path that is refused does not make it fail: the
  // row goes and the outside file stays.
  ASSERT_OK(delete_asset_and_file(db(), dir(), a.id, true));
  EXPECT_EQ(testing::read_file(outside.path() / "2024/03/kept.bin"), "outside");
  // One entry, kept.bin, means that the refused paste added nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path() / "2024/03"), fs::directory_iterator()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);

  // The system's files count as missing for assets registered where they lie.
  EXPECT_TRUE(asset_is_missing(dir(), row("asset_environ", "/proc/self/environ", "local")));
}

// A rebuild replaces the block references of one space with what the block texts say now.
// References of other types and of other spaces are not its business and must come through
// unchanged.
TEST_F(AssetsTest, RebuildRecordsEveryMentionOfACataloguedAsset) {
  row("asset_a", "assets/a");
  row("asset_b", "assets/b");
  // Two mentions of one asset in different forms make a single reference, because extraction lists
  // an id once per text.
  std::string twice = block("asset:asset_a and tavrin://asset/asset_a");
  std::string both = block("tavrin://asset/asset_b then asset:asset_a");
  std::string gone = block("asset:asset_deleted and asset:asset_b");  // one id has no row
  block("ASSET:asset_a in capitals");
  block("nothing here");
  // Three references are planted by hand: a page reference, which must survive; a block reference
  // that no text backs, which must go; and one in the space "work", which must survive although no
  // text backs it either.
  ASSERT_OK(upsert_asset_ref(db(), "asset_a", "page", page_, std::nullopt, page_, "default", kNow));
  ASSERT_OK(upsert_asset_ref(db(), "asset_b", "block", "stale-ref", std::nullopt, std::nullopt, "default", kNow));
  ASSERT_OK(upsert_asset_ref(db(), "asset_b", "block", "other-space", std::nullopt, std::nullopt, "work", kNow));

  auto n = rebuild_asset_refs(db(), "default", "2024-03-06T00:00:00+00:00");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4);  // (twice, a), (both, a), (both, b), (gone, b)
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE ref_type = 'block' AND space_id = 'default'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE ref_id = 'stale-ref'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE ref_type = 'page'"), 1);  // other types survive
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE space_id = 'work'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE ref_id = '" + gone + "'"), 1);
  auto usage = get_asset_usage(db(), "asset_a");
  ASSERT_OK(usage);
  // The blocks `twice` and `both`, plus the page reference planted above.
  EXPECT_EQ(usage->size(), 3u);
  EXPECT_EQ(get_asset(db(), "asset_a")->ref_count, 3);
  // The blocks `both` and `gone`, plus the reference in "work": ref_count adds up all spaces, not
  // just the one rebuilt.
  EXPECT_EQ(get_asset(db(), "asset_b")->ref_count, 3);

  // The two blocks left over, one with the prefix in capitals and one without any mention, give no
  // references, so the second rebuild must come to 0 and clear the old rows.
  for (const std::string& id : {twice, both, gone}) ASSERT_OK(blocks::delete_block(db(), id));
  auto none = rebuild_asset_refs(db(), "default", kNow);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE ref_type = 'block' AND space_id = 'default'"), 0);
}

TEST_F(AssetsTest, FailedRebuildChangesNothing) {
  row("asset_a", "assets/a");
  std::string b = block("asset:asset_a");
  ASSERT_OK(rebuild_asset_refs(db(), "default", kNow));
  ASSERT_OK(db().exec("CREATE TRIGGER fail_refs BEFORE INSERT ON asset_refs BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  // The trigger stops inserts but not deletes. Rows cleared earlier in the same rebuild would be
  // lost if it were not rolled back, and the reference from the first rebuild would not be found
  // below.
  EXPECT_EQ(testing::status_text(rebuild_asset_refs(db(), "default", kNow)), "boom");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs WHERE ref_id = '" + b + "'"), 1);
  EXPECT_TRUE(db().autocommit());
}

// An asset is unused when it has no reference and no block text mentions it. The five assets stand
// for: referenced, unused, mentioned but not yet referenced, unused with a file of the user's own,
// and belonging to another space.
TEST_F(AssetsTest, UnusedAssetsGoWithTheirFilesWhileUsedOnesStay) {
  Asset used = paste("used.png", "used").asset;
  Asset unused = paste("unused.png", "unused").asset;
  Asset typed = paste("typed.png", "typed").asset;  // mentioned after the last rebuild
  Asset local = row("asset_local", (dir() / "mine.txt").string(), "local");
  testing::write_file(dir() / "mine.txt", "the user's own file");
  Asset other = paste("other.png", "other", std::nullopt, "work").asset;
  block("![](tavrin://asset/" + used.id + ")");
  ASSERT_OK(rebuild_asset_refs(db(), "default", kNow));
  // This block must come after the rebuild. Its asset then has no reference row, and just the look
  // at the block texts keeps it from being deleted.
  block("typed by hand: asset:" + typed.id);

  auto r = delete_unused_assets(db(), dir(), "default");
  ASSERT_OK(r);
  std::vector<std::string> deleted = r->deleted_asset_ids;
  // The ids are generated, so their order cannot be foretold; both lists are sorted before they
  // are compared.
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> want = {unused.id, local.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(deleted, want);
  EXPECT_EQ(r->deleted_count, 2u);
  EXPECT_FALSE(fs::exists(dir() / unused.relative_path));
  EXPECT_TRUE(fs::exists(dir() / "mine.txt"));  // a local file is never deleted
  for (const Asset& kept : {used, typed, other}) {
    SCOPED_TRACE(kept.original_name);
    EXPECT_OK(get_asset(db(), kept.id));
    EXPECT_TRUE(fs::exists(dir() / kept.relative_path));
  }
  // With nothing left to delete the call still succeeds and reports 0, so it can be repeated
  // freely.
  auto again = delete_unused_assets(db(), dir(), "default");
  ASSERT_OK(again);
  EXPECT_EQ(again->deleted_count, 0u);
}

TEST_F(AssetsTest, DeletingAnAssetRemovesItsRowRefsAndFile) {
  // Pasting into a block gives this asset the one reference in the database, which is why the
  // count of all references must be 0 after its deletion.
  Asset a = paste("a.png", "a", block("")).asset;
  Asset kept = paste("b.png", "b").asset;
  // The path begins with "assets/" but steps out again to notes.txt. Deleting this asset has to
  // succeed for the row and leave that file alone.
  Asset escaping = row("asset_escape", "assets/../notes.txt");
  testing::write_file(dir() / "notes.txt", "not an asset file");

  ASSERT_OK(delete_asset_and_file(db(), dir(), a.id, true));
  EXPECT_EQ(testing::status_text(get_asset(db(), a.id)), "Query returned no rows");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs"), 0);
  EXPECT_FALSE(fs::exists(dir() / a.relative_path));
  // The last argument decides about the file: with false the row goes and the file stays on disk.
  ASSERT_OK(delete_asset_and_file(db(), dir(), kept.id, false));
  EXPECT_TRUE(fs::exists(dir() / kept.relative_path));
  ASSERT_OK(delete_asset_and_file(db(), dir(), escaping.id, true));
  EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
  EXPECT_EQ(testing::status_text(delete_asset_and_file(db(), dir(), "asset_none", true)), "Query returned no rows");
}

TEST_F(AssetsTest, ListingsFilterSortAndPage) {
  auto add = [&](const std::string& id, const std::string& name, std::optional<std::string> mime, int64_t size,
                 const std::string& created, std::optional<std::string> url = {}) {
    Asset a;
    a.id = id;
    a.original_name = name;
    a.stored_name = id;
    // The address doubles as relative_path. It is copied here, before url is moved from further
    // down.
    a.relative_path = url.value_or("assets/" + id);
    a.mime_type = std::move(mime);
    a.size_bytes = size;
    a.created_at = created;
    a.import_source = url ? "url" : "paste";
    a.source_url = std::move(url);
    ASSERT_OK(insert_asset(db(), a));
  };
  add("img", "b.png", "image/png", 100, "2024-01-01T00:00:00+00:00");
  // 10485760 is 10 * 1024 * 1024, exactly the limit of "large", so the limit itself is included.
  // The capitals in the MIME type check that the image filter ignores case.
  add("IMG2", "A.JPG", "IMAGE/JPEG", 10485760, "2024-01-02T00:00:00+00:00");
  add("pdf", "c.pdf", "application/pdf", 5, "2024-01-03T00:00:00+00:00");
  add("web", "d", std::nullopt, 0, "2024-01-04T00:00:00+00:00", "https://example.com/d");
  // An address that is present but empty: the row is imported as a link, yet the "web" filter
  // leaves it out. Its text/plain type puts it among the documents.
  add("empty-url", "e", "text/plain", 1, "2024-01-05T00:00:00+00:00", "");
  // The pdf is the one asset that was opened and the one with a reference. The cases "never opened
  // last" and "unused" depend on these two calls.
  ASSERT_OK(mark_asset_opened(db(), "pdf", "2024-02-01T00:00:00+00:00"));
  ASSERT_OK(upsert_asset_ref(db(), "pdf", "block", "b1", std::nullopt, std::nullopt, "default", kNow));
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::optional<std::string> sort;
    int64_t limit;
    int64_t offset;
    std::vector<std::string> want;
  } cases[] = {
      {"all, newest first", std::nullopt, std::nullopt, 10, 0, {"empty-url", "web", "pdf", "IMG2", "img"}},
      {"image", "image", "created_at", 10, 0, {"IMG2", "img"}},
      {"images", "images", "created_at", 10, 0, {"IMG2", "img"}},
      {"another case is no filter", "Image", "created_at", 10, 0, {"empty-url", "web", "pdf", "IMG2", "img"}},
      {"unknown kind is no filter", "video", "created_at", 2, 0, {"empty-url", "web"}},
      {"pdf", "pdf", std::nullopt, 10, 0, {"pdf"}},
      {"web needs a non-empty url", "web", std::nullopt, 10, 0, {"web"}},
      {"large includes exactly 10 MiB", "large", std::nullopt, 10, 0, {"IMG2"}},
      {"unused", "unused", std::nullopt, 10, 0, {"empty-url", "web", "IMG2", "img"}},
      {"documents", "documents", std::nullopt, 10, 0, {"empty-url", "pdf"}},
      {"by size", std::nullopt, "size_bytes", 3, 0, {"IMG2", "img", "pdf"}},
      {"by name without case", std::nullopt, "original_name", 3, 0, {"IMG2", "img", "pdf"}},
      {"never opened last", std::nullopt, "last_opened_at", 2, 0, {"pdf", "empty-url"}},
      {"unknown sort is created_at", std::nullopt, "name", 1, 1, {"web"}},
      {"limit below one is one", std::nullopt, std::nullopt, 0, 0, {"empty-url"}},
      {"negative offset is zero", std::nullopt, std::nullopt, 1, -5, {"empty-url"}},
  };
  // Sizes sort downwards: 10485760, 100, 5. An unknown sort falls back to newest first, so limit 1
  // with offset 1 gives the second newest, "web". A limit of 0 is raised to 1 and an offset of -5
  // to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = list_assets(db(), "default", c.kind, c.sort, c.limit, c.offset);
    ASSERT_OK(list);
    std::vector<std::string> ids;
    for (const Asset& a : *list) ids.push_back(a.id);
    EXPECT_EQ(ids, c.want);
  }
  // The number of missing files is passed in and comes back as it is, hence the 7 with just 5
  // rows. The rest is counted from the rows: 1 used and 5 - 1 = 4 unused.
  auto stats = count_asset_stats(db(), "default", 7);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->total, 5u);
  EXPECT_EQ(stats->used, 1u);
  EXPECT_EQ(stats->unused, 4u);
  EXPECT_EQ(stats->large, 1u);
  EXPECT_EQ(stats->missing, 7u);
  auto files = get_asset_stats(db(), dir(), "default");  // none of the rows has its file
  ASSERT_OK(files);
  EXPECT_EQ(files->missing, 3u);  // links have no file to miss
  // The check on disk comes after paging. The first 3 rows are empty-url, web and pdf; the two
  // links have no file to miss, so pdf alone remains. img and IMG2 are missing as well but lie on
  // the next page.
  auto missing = list_assets_checked(db(), dir(), "default", "missing", std::nullopt, 3, 0);
  ASSERT_OK(missing);
  ASSERT_EQ(missing->size(), 1u);  // the missing ones of the first page only
  EXPECT_EQ(missing->front().id, "pdf");
  EXPECT_TRUE(missing->front().missing);
}

TEST_F(AssetsTest, ReferencesAndDigestsLookups) {
  row("first", "assets/1", "paste", "2024-01-01T00:00:00+00:00");
  // Without a WHERE this reaches the one row there is so far; the second row needs its id named.
  ASSERT_OK(db().exec("UPDATE assets SET sha256 = 'abc'"));
  row("second", "assets/2", "paste", "2024-01-02T00:00:00+00:00");
  ASSERT_OK(db().exec("UPDATE assets SET sha256 = 'abc' WHERE id = 'second'"));
  // Two rows share the digest, and the one created first is returned. No match is an empty result,
  // not an error, as the lookup in "work" shows.
  auto found = find_asset_by_hash(db(), "default", "abc");
  ASSERT_OK(found);
  EXPECT_EQ((*found)->id, "first");
  auto elsewhere = find_asset_by_hash(db(), "work", "abc");
  ASSERT_OK(elsewhere);
  EXPECT_EQ(*elsewhere, std::nullopt);

  auto one = upsert_asset_ref(db(), "first", "block", "b1", std::nullopt, std::nullopt, "default", kNow);
  ASSERT_OK(one);
  // Asset, type and target id are the same as before, so the row is updated: it keeps its id and
  // creation time and takes over the new page and space. The space is therefore not part of what
  // identifies a reference.
  auto two = upsert_asset_ref(db(), "first", "block", "b1", std::nullopt, page_, "work", "2025-01-01T00:00:00+00:00");
  ASSERT_OK(two);
  EXPECT_EQ(two->id, one->id);
  EXPECT_EQ(two->created_at, kNow);
  EXPECT_EQ(two->page_id, page_);
  EXPECT_EQ(two->space_id, "work");
  EXPECT_EQ(
      testing::status_text(upsert_asset_ref(db(), "none", "block", "b1", std::nullopt, std::nullopt, "default", kNow)),
      "FOREIGN KEY constraint failed");
  // Asking for the usage of an unknown asset gives an empty list, while adding a reference to it
  // fails on the foreign key.
  auto usage = get_asset_usage(db(), "none");
  ASSERT_OK(usage);
  EXPECT_TRUE(usage->empty());
}

TEST_F(AssetsTest, ExternalLinksAreStoredNotFetched) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> given_name;
    const char* want_url;
    const char* want_name;
  } cases[] = {
      {"trimmed, query and fragment cut", "  https://example.com/docs/file.pdf?x=1#top  ", std::nullopt,
       "https://example.com/docs/file.pdf?x=1#top", "file.pdf"},
      {"ends in a slash", "http://example.com/", std::nullopt, "http://example.com/", "external-asset"},
      {"name given", "https://example.com/a", std::string(" My name "), "https://example.com/a", " My name "},
      {"blank name derives one", "https://example.com/b.png", std::string("  "), "https://example.com/b.png", "b.png"},
  };
  // The derived name is the last path component with query and fragment cut off, although the
  // address keeps both: ".../file.pdf?x=1#top" is called "file.pdf". A given name is used with its
  // outer spaces unless it is blank, and "external-asset" steps in when the path ends in a slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = register_external_asset(db(), c.url, c.given_name, std::nullopt, std::nullopt, "default", kNow);
    ASSERT_OK(r);
    // The address is stored in both fields. Since nothing is downloaded, the size stays 0 and
    // there is no digest.
    EXPECT_EQ(r->asset.relative_path, c.want_url);
    EXPECT_EQ(r->asset.source_url, c.want_url);
    EXPECT_EQ(r->asset.original_name, c.want_name);
    EXPECT_EQ(r->asset.stored_name, c.want_name);
    EXPECT_EQ(r->asset.size_bytes, 0);
    EXPECT_EQ(r->asset.sha256, std::nullopt);
    EXPECT_EQ(r->asset.import_source, "url");
    EXPECT_FALSE(asset_is_missing(dir(), r->asset));
  }
  for (const char* bad : {"HTTPS://example.com/x", "ftp://example.com/x", "example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(testing::status_text(
                  register_external_asset(db(), bad, std::nullopt, std::nullopt, std::nullopt, "default", kNow)),
              "External asset URL must start with http:// or https://");
  }
  auto unknown_block = register_external_asset(db(), "https://example.com/z", std::nullopt, std::nullopt,
                                               std::string("no-such-block"), "default", kNow);
  EXPECT_EQ(testing::status_text(unknown_block), "Query returned no rows");
  // The count equals the number of good cases, so neither the refused addresses nor the
  // registration with an unknown block left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(files_under_assets(), 0u);
}

}  // namespace
}  // namespace tavrin::assets
