// End-to-end: pomodoro sessions, focus preferences, settings and manual
// time entries, asset files imported, read, referenced and cleaned up, and
// an export payload, all over HTTP against the real binary, with the error
// texts of bad arguments.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// Exercises sessions, time entries, assets and exports through static helpers that call a shared
// server, so rows of one test can be seen by the next. Most checks are kept apart by fresh pages,
// a far-off day or a space name of their own. The active pomodoro session and the list of sessions
// belong to the whole server, which makes the session test depend on what ran before it. The asset
// test also looks at the data folder on disk, comparing files there with what the commands report.
class TimeAssetsE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  // Blocks are appended in creation order.
  static std::string new_block(const std::string& page_id, const std::string& content) {
    // The counter lives as long as the process and is shared by all pages and tests. The first
    // block gets 1, the next 2, so a later block always sorts after an earlier one.
    static double pos = 0;
    return data("create_block", {{"pageId", page_id}, {"content", content}, {"leftPos", ++pos}})["id"];
  }
  // Builds the list of numbers that the import expects. Going through unsigned char matters: the
  // byte 0x89 becomes 137, where a signed char would give -119.
  static json bytes_of(std::string_view s) {
    json out = json::array();
    for (unsigned char c : s) out.push_back(c);
    return out;
  }
  static std::string block_content(const std::string& id) { return data("get_block", {{"id", id}})["content"]; }
};

TEST_F(TimeAssetsE2eTest, PomodoroSessions) {
  // Leave no session of an earlier test active.
  if (!data("get_active_pomodoro", json::object()).is_null()) data("stop_pomodoro", json::object());
  // These four need an active session and must refuse with the same text when there is none.
  for (const char* cmd : {"pause_pomodoro", "resume_pomodoro", "stop_pomodoro", "add_interruption"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(error(cmd, json::object()), "No active session");
  }
  EXPECT_TRUE(data("get_active_pomodoro", json::object()).is_null());

  json s = data("start_pomodoro", {{"kind", "focus"}});
  EXPECT_EQ(s["status"], "running");
  // Without plannedSec a session is planned for 1500 seconds.
  EXPECT_EQ(s["planned_sec"], 1500);
  EXPECT_EQ(s["label"], "");
  EXPECT_TRUE(s["ended_at"].is_null());
  EXPECT_TRUE(s["block_id"].is_null());
  EXPECT_EQ(s["started_at"], s["created_at"]);

  // A start without kind fails before it abandons the running session.
  EXPECT_EQ(error("start_pomodoro", {{"plannedSec", 60}}), "Missing string argument: kind");
  // Compares the whole session with the one started above, so the failed start has changed no
  // field of it.
  EXPECT_EQ(data("get_active_pomodoro", json::object()), s);

  // A planned time that is not a usable integer does not fail the start. Only the last case, the
  // integer 600, expects something other than the default of 1500.
  struct Case {
    const char* name;
    json planned;
    int want;
  } cases[] = {{"fraction", 1500.0, 1500},
               {"negative", -5, 1500},
               {"text", "25", 1500},
               {"null", nullptr, 1500},
               {"integer", 600, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start abandons the session before it and leaves one more row behind. The cycle index of
    // -1 must be stored as 0.
    json next = data("start_pomodoro", {{"kind", "short_break"}, {"plannedSec", c.planned}, {"cycleIndex", -1}});
    EXPECT_EQ(next["planned_sec"], c.want);
    EXPECT_EQ(next["cycle_index"], 0);
  }
  // One start above and five in the table make six; the start without kind added none. The count
  // covers the whole server, so a session stored earlier by another test would break it.
  EXPECT_EQ(data("get_all_pomodoro_sessions", json::object()).size(), 6u);

  json paused = data("pause_pomodoro", json::object());
  EXPECT_EQ(paused["status"], "paused");
  // Pausing twice is no error and returns the session unchanged.
  EXPECT_EQ(data("pause_pomodoro", json::object()), paused);
  EXPECT_TRUE(data("add_interruption", {{"note", "phone"}}).is_null());
  // The interruption was added while the session was paused, and it still counts.
  EXPECT_EQ(data("get_active_pomodoro", json::object())["interruptions"], 1);
  EXPECT_EQ(data("resume_pomodoro", json::object())["status"], "running");
  json stopped = data("stop_pomodoro", {{"complete", "true"}});  // only the JSON value true completes
  EXPECT_EQ(stopped["status"], "abandoned");
  EXPECT_FALSE(stopped["ended_at"].is_null());

  std::string page = new_page("Pomodoro page");
  std::string block = new_block(page, "deep work");
  data("start_pomodoro", {{"kind", "focus"}, {"blockId", block}, {"pageId", page}});
  json done = data("stop_pomodoro", {{"complete", true}});
  EXPECT_EQ(done["status"], "completed");
  // Completing a session must not move its start time.
  EXPECT_EQ(done["started_at"], done["created_at"]);
  // The result is an object from block id to count. It shows 1 because a single session was
  // completed for this block.
  EXPECT_EQ(data("get_block_pomodoro_counts_batch", {{"pageId", page}}), (json{{block, 1}}));
  EXPECT_EQ(data("get_block_pomodoro_counts_batch", {{"pageId", "empty"}}), json::object());
  // Any error text will do here. What matters is the next line: a failed start leaves no active
  // session behind.
  EXPECT_NE(error("start_pomodoro", {{"kind", "focus"}, {"blockId", "no-such-block"}}), "");
  EXPECT_TRUE(data("get_active_pomodoro", json::object()).is_null());
  // Deleting an id that does not exist succeeds with null, just like a real deletion.
  EXPECT_TRUE(data("delete_pomodoro_session_command", {{"id", "no-such-session"}}).is_null());
  EXPECT_TRUE(data("delete_pomodoro_session_command", {{"id", done["id"]}}).is_null());
}

TEST_F(TimeAssetsE2eTest, PreferencesAndSettings) {
  std::string block = new_block(new_page("Prefs"), "focus here");
  EXPECT_TRUE(data("get_block_pomodoro_pref", {{"blockId", block}}).is_null());
  // Unlike plannedSec above, a bad focusSec is refused and does not fall back to a default. A
  // fraction, a text, a negative number and null get the same answer.
  for (const json& bad : {json(1800.5), json("1800"), json(-1), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(error("set_block_pomodoro_pref", {{"blockId", block}, {"focusSec", bad}}),
              "Missing u32 argument: focusSec");
  }
  EXPECT_TRUE(data("set_block_pomodoro_pref", {{"blockId", block}, {"focusSec", 1800}}).is_null());
  EXPECT_EQ(data("get_block_pomodoro_pref", {{"blockId", block}}), 1800);

  json before = data("get_pomodoro_settings", json::object());
  // Settings may or may not have been saved on this server before, so both null and a text are
  // accepted.
  EXPECT_TRUE(before.is_null() || before.is_string());
  // An object is refused even though the text saved below describes one; the caller has to turn it
  // into a string first.
  EXPECT_EQ(error("update_pomodoro_settings", {{"settings", {{"focus", 25}}}}), "Missing string argument: settings");
  const std::string text = R"({"focus":25,"long":15})";
  EXPECT_TRUE(data("update_pomodoro_settings", {{"settings", text}}).is_null());
  EXPECT_EQ(data("get_pomodoro_settings", json::object()), text);  // a string, never parsed
}

TEST_F(TimeAssetsE2eTest, ManualTimeEntries) {
  std::string page = new_page("Timesheet");
  std::string block = new_block(page, "task");
  // A day in 2031 keeps the range query below apart from entries made for the present.
  const std::string day = "2031-05-01T";
  EXPECT_EQ(error("create_manual_time_entry", {{"startAt", day + "10:00:00"}, {"endAt", day + "10:00:00"}}),
            "end_at must be after start_at");  // reported before the missing title
  // Nine o'clock without a leading zero is refused although it is earlier than ten: compared as
  // text, "9" sorts after "1".
  EXPECT_EQ(error("create_manual_time_entry",
                  {{"startAt", "2031-05-01T9:00"}, {"endAt", "2031-05-01T10:00"}, {"title", "x"}}),
            "end_at must be after start_at");
  // The range is valid this time, so the missing title is what gets reported.
  EXPECT_EQ(error("create_manual_time_entry", {{"startAt", day + "09:00:00"}, {"endAt", day + "10:00:00"}}),
            "Missing string argument: title");

  json e = data("create_manual_time_entry", {{"startAt", day + "09:30:00"},
                                             {"endAt", day + "10:15:00"},
                                             {"title", "writing"},
                                             {"blockId", block},
                                             {"pageId", 7}});
  EXPECT_EQ(e["created_at"], e["updated_at"]);
  EXPECT_EQ(e["block_id"], block);
  EXPECT_TRUE(e["page_id"].is_null());  // not a string: absent
  data("create_manual_time_entry", {{"startAt", day + "10:45:00"}, {"endAt", day + "12:00:00"}, {"title", "b"}});
  data("create_manual_time_entry", {{"startAt", day + "09:00:00"}, {"endAt", day + "10:00:00"}, {"title", "c"}});
  // The range 10:00 to 11:00 picks entries that overlap it. "writing" runs until 10:15 and "b"
  // begins at 10:45, so both are in, though each reaches outside. "c" ends exactly at 10:00 and is
  // left out. The result is in order of start.
  json listed = data("list_manual_time_entries_in_range", {{"fromAt", day + "10:00:00"}, {"toAt", day + "11:00:00"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["title"], "writing");
  EXPECT_EQ(listed[1]["title"], "b");

  // This command replaces the whole entry, so an optional field that is left out is emptied.
  json updated = data("update_manual_time_entry_command",
                      {{"startAt", day + "09:00:00"}, {"endAt", day + "09:45:00"}, {"id", e["id"]}, {"title", "edit"}});
  EXPECT_TRUE(updated["block_id"].is_null());  // absent blockId clears it
  EXPECT_EQ(updated["created_at"], e["created_at"]);
  // This one changes the two times and keeps the rest, as the title shows.
  json moved = data("update_manual_time_entry_time_command",
                    {{"startAt", day + "08:00:00"}, {"endAt", day + "08:30:00"}, {"id", e["id"]}});
  EXPECT_EQ(moved["title"], "edit");
  EXPECT_EQ(moved["start_at"], day + "08:00:00");
  EXPECT_EQ(error("update_manual_time_entry_command",
                  {{"startAt", day + "09:00:00"}, {"endAt", day + "09:45:00"}, {"id", "nope"}, {"title", "x"}}),
            "manual time entry not found");
  EXPECT_EQ(error("update_manual_time_entry_time_command",
                  {{"startAt", day + "09:00:00"}, {"endAt", day + "09:45:00"}, {"id", "nope"}}),
            "manual time entry not found");
  // Both updates refuse an unknown id, but deleting one is accepted.
  EXPECT_TRUE(data("delete_manual_time_entry_command", {{"id", "nope"}}).is_null());
  EXPECT_TRUE(data("delete_manual_time_entry_command", {{"id", e["id"]}}).is_null());
}

TEST_F(TimeAssetsE2eTest, AssetFilesReferencesAndCleanUp) {
  // A space of its own lets the counts below be exact, whatever other tests import.
  const std::string space = "e2e-assets";
  EXPECT_EQ(error("import_asset_bytes", {{"fileName", "a.png"}, {"bytes", "aGVsbG8="}}),
            "Missing byte array argument: bytes");  // Base64 text is not a byte array
  // The value 256 is one above the largest byte. The text blames an item and not the whole
  // argument, as it did for the Base64 text.
  EXPECT_EQ(error("import_asset_bytes", {{"fileName", "a.png"}, {"bytes", {1, 256}}}),
            "Invalid byte array item: bytes");
  EXPECT_EQ(error("import_asset_bytes", {{"fileName", "a.png"}, {"bytes", json::array()}}),
            "Asset bytes cannot be empty");
  EXPECT_EQ(error("import_asset_bytes", {{"bytes", {1}}}), "Missing string argument: fileName");

  std::string page = new_page("Gallery");
  // The target starts empty, so after the import its content must be exactly the inserted
  // markdown.
  std::string target = new_block(page, "");
  // The explicit length of 10 keeps the zero byte and the 0xff after it; without it the string
  // would stop after 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  json first = data("import_asset_bytes", {{"fileName", "Shot.PNG"},
                                           {"bytes", bytes_of(png)},
                                           {"mimeType", "image/png"},
                                           {"targetBlockId", target},
                                           {"spaceId", space}});
  // A reference into first, which therefore has to stay alive and unchanged for the rest of the
  // test.
  const json& asset = first["asset"];
  const std::string id = asset["id"];
  EXPECT_EQ(asset["sha256"], sha256_hex(png));
  EXPECT_EQ(asset["missing"], false);
  // The asset in this reply still shows no references although one was just inserted; get_asset
  // reports 1 further down.
  EXPECT_EQ(asset["refCount"], 0);
  EXPECT_EQ(first["insertedMarkdown"], "![Shot.PNG](tavrin://asset/" + id + ")");
  EXPECT_EQ(first["insertedRef"]["blockId"], target);
  EXPECT_EQ(block_content(target), "![Shot.PNG](tavrin://asset/" + id + ")");
  const fs::path file = server_->data_dir() / asset["relativePath"].get<std::string>();
  // The stored file must hold the same bytes as the request, the zero byte included.
  EXPECT_EQ(read_file(file), png);

  json second = data("import_asset_bytes", {{"fileName", "copy.png"}, {"bytes", bytes_of(png)}, {"spaceId", space}});
  // The same bytes in the same space give the existing asset, even under another file name. No
  // target block was named, so no reference is inserted.
  EXPECT_EQ(second["asset"]["id"], id);
  EXPECT_TRUE(second["insertedRef"].is_null());
  EXPECT_EQ(data("get_asset_file_bytes", {{"assetId", id}}), bytes_of(png));
  EXPECT_EQ(data("get_asset", {{"assetId", id}})["refCount"], 1);

  json opened = data("open_asset", {{"assetId", id}});
  EXPECT_EQ(opened, (json{{"missing", false}, {"relativePath", asset["relativePath"]}, {"url", nullptr}}));
  // Opening an asset also records the time, which is checked through a separate read.
  EXPECT_FALSE(data("get_asset", {{"assetId", id}})["lastOpenedAt"].is_null());

  json unused =
      data("import_asset_bytes", {{"fileName", "unused.txt"}, {"bytes", bytes_of("unused")}, {"spaceId", space}});
  // No block mentions this asset, so it is the one the clean-up below may delete.
  const std::string unused_id = unused["asset"]["id"];
  json link = data("register_external_asset", {{"url", "https://example.com/paper.pdf"},
                                               {"mimeType", "application/pdf"},
                                               {"targetBlockId", target},
                                               {"spaceId", space}});
  // The label is the last part of the URL. A PDF becomes a plain link, without the exclamation
  // mark the image got.
  EXPECT_EQ(link["insertedMarkdown"], "[paper.pdf](tavrin://asset/" + link["asset"]["id"].get<std::string>() + ")");
  // An external asset has an address but no file here, so its bytes cannot be read.
  EXPECT_EQ(error("get_asset_file_bytes", {{"assetId", link["asset"]["id"]}}), "Asset file is missing");
  EXPECT_EQ(error("register_external_asset", {{"url", "file:///etc/passwd"}}),
            "External asset URL must start with http:// or https://");

  // The target block now mentions two assets, the image and the link, so two references are
  // rebuilt.
  EXPECT_EQ(data("rebuild_asset_refs", {{"spaceId", space}}), (json{{"rebuiltCount", 2}}));
  EXPECT_EQ(data("get_asset_usage", {{"assetId", id}}).size(), 1u);
  EXPECT_EQ(data("get_asset_usage", {{"assetId", "asset_none"}}), json::array());
  json stats = data("get_asset_stats", {{"spaceId", space}});
  // Three assets in total: the image and the link are used and the text file is not. The external
  // link is not counted as missing although it has no file.
  EXPECT_EQ(stats, (json{{"large", 0}, {"missing", 0}, {"total", 3}, {"unused", 1}, {"used", 2}}));
  EXPECT_EQ(data("list_assets", {{"spaceId", space}, {"filter", {{"kind", "unused"}}}})[0]["id"], unused_id);
  // A filter that is not an object is ignored, so all three assets come back.
  EXPECT_EQ(data("list_assets", {{"spaceId", space}, {"filter", "not an object"}}).size(), 3u);

  json cleaned = data("delete_unused_assets", {{"spaceId", space}});
  EXPECT_EQ(cleaned, (json{{"deletedAssetIds", {unused_id}}, {"deletedCount", 1}}));
  // Cleaning up removes the file from the disk as well as the row, while the image that is still
  // in use keeps its file.
  EXPECT_FALSE(fs::exists(server_->data_dir() / unused["asset"]["relativePath"].get<std::string>()));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(error("get_asset", {{"assetId", unused_id}}), "Query returned no rows");

  // A file replaced by a link to somewhere outside counts as missing, is
  // never read, and deleting the asset leaves what the link points at.
  TempDir outside;
  write_file(outside.path() / "secret", "secret");
  fs::remove(file);
  fs::create_symlink(outside.path() / "secret", file);
  EXPECT_EQ(data("get_asset", {{"assetId", id}})["missing"], true);
  EXPECT_EQ(error("get_asset_file_bytes", {{"assetId", id}}), "Asset file is missing");
  json missing = data("scan_missing_assets", {{"spaceId", space}});
  // The scan reports the replaced image alone; the external asset in the same space is again not
  // counted.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["assetId"], id);
  EXPECT_TRUE(data("delete_asset", {{"assetId", id}}).is_null());
  // Deleting the asset must not follow the link: the outside file still has its content.
  EXPECT_EQ(read_file(outside.path() / "secret"), "secret");
  EXPECT_EQ(error("delete_asset", {{"assetId", id}}), "Query returned no rows");
}

TEST_F(TimeAssetsE2eTest, ExportPayload) {
  // A scope left out and a scope of null are different errors, so both are tried.
  EXPECT_EQ(error("collect_export_payload", json::object()), "Missing argument: scope");
  EXPECT_EQ(error("collect_export_payload", {{"scope", nullptr}}), "invalid type: null, expected struct ExportScope");
  // The four flags are a valid base. Each scope below copies them and changes as little as it can,
  // so the text belongs to that one fault.
  json flags = {
      {"includeAnnotations", true}, {"includeAttachments", true}, {"includeViews", true}, {"includeSupertags", true}};
  json lower = flags;
  lower["kind"] = "pages";
  // Searching backwards from position 0 finds the text only at the very start, so this checks the
  // prefix and leaves the rest of the message open. Kinds are case-sensitive: "pages" is unknown,
  // "Pages" is not.
  EXPECT_EQ(error("collect_export_payload", {{"scope", lower}}).rfind("unknown variant `pages`", 0), 0u);
  json no_views = flags;
  no_views.erase("includeViews");
  no_views["kind"] = "Pages";
  EXPECT_EQ(error("collect_export_payload", {{"scope", no_views}}), "missing field `includeViews`");
  json supertag = flags;
  supertag["kind"] = "Supertag";
  EXPECT_EQ(error("collect_export_payload", {{"scope", supertag}}), "Missing supertag_id");
  json blocks = flags;
  blocks["kind"] = "SelectedBlocks";
  // An empty selection is refused and does not yield an empty export.
  blocks["blockIds"] = json::array();
  EXPECT_EQ(error("collect_export_payload", {{"scope", blocks}}), "The selected export scope contains no blocks");

  std::string page = new_page("Exported");
  // Points at a file by path, with no asset behind it, so the export has to find this attachment
  // in the block's text.
  std::string first = new_block(page, "intro ![chart](attachments/chart.svg)");
  std::string second = new_block(page, "");
  json pasted = data("import_asset_bytes",
                     {{"fileName", "data.csv"}, {"bytes", bytes_of("a,b\n1,2\n")}, {"targetBlockId", second}});
  json scope = flags;
  scope["kind"] = "Pages";
  scope["pageIds"] = {page};
  json payload = data("collect_export_payload", {{"scope", scope}});
  EXPECT_EQ(payload["workspace"]["name"], "Tavrin");
  EXPECT_EQ(payload["workspace"]["version"], "0.2.0");
  ASSERT_EQ(payload["pages"].size(), 1u);
  EXPECT_EQ(payload["pages"][0]["page"]["id"], page);
  EXPECT_EQ(payload["pages"][0]["blocks"].size(), 2u);
  EXPECT_EQ(payload["pages"][0]["properties"], json::object());
  // One attachment comes from the path in the first block, the other from the asset pasted into
  // the second.
  ASSERT_EQ(payload["attachments"].size(), 2u);
  // With no stored asset to ask, the file name serves as the id, and type, hash and size stay
  // null.
  EXPECT_EQ(payload["attachments"][0], (json{{"filename", "chart.svg"},
                                             {"id", "chart.svg"},
                                             {"mimeType", nullptr},
                                             {"sha256", nullptr},
                                             {"sizeBytes", nullptr},
                                             {"usedBy", {first}}}));
  EXPECT_EQ(payload["attachments"][1]["id"], pasted["asset"]["id"]);
  // The text "a,b", a line break, "1,2" and another line break make 3 + 1 + 3 + 1 = 8 bytes.
  EXPECT_EQ(payload["attachments"][1]["sizeBytes"], 8);
  EXPECT_EQ(payload["attachments"][1]["sha256"], sha256_hex("a,b\n1,2\n"));
  EXPECT_EQ(payload["attachments"][1]["usedBy"], json::array({second}));

  scope["includeAttachments"] = false;
  // The page was created just now, so a range within 1999 leaves it out even though it is named by
  // id. The result is an empty list and not an error.
  scope["dateRange"] = {{"from", "1999-01-01"}, {"to", "1999-12-31"}};
  json narrowed = data("collect_export_payload", {{"scope", scope}});
  EXPECT_EQ(narrowed["pages"], json::array());
  EXPECT_EQ(narrowed["attachments"], json::array());
}

}  // namespace
}  // namespace tavrin::testing
