// The sync records: reading from values and texts with their error texts,
// and the three written forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/sync/sync_records.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

// The least a change may hold as an object: seven keys, with baseUpdatedAt, baseVersion and
// baseSeen left out. Tests below rely on those three reading as absent.
const char* kChange =
    R"({"changeId":"c1","deviceId":"d","entityType":"pages","entityId":"p1","op":"insert","payload":{"id":"p1"},"createdAt":"t"})";
const char* kDevice =
    R"({"deviceId":"d","deviceName":"n","platform":"windows","createdAt":"t","lastSeenAt":"t"})";

// Splices `changes` in as raw JSON, so the caller passes the whole array with its brackets, such
// as "[]" or "[" + kChange + "]". The optional packet members are left out, which the test of
// absent members needs.
std::string packet_text(const std::string& changes) {
  return std::string(R"({"version":1,"packetId":"p","device":)") + kDevice +
         R"(,"exportedAt":"t","changes":)" + changes + R"(,"assetHashes":[]})";
}

// Folds success and failure into one string, so a table row can state either outcome in its `want`
// and one comparison checks both.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.status().message();
}

// Where several members are missing, the error names the first in record order: without op and
// payload it is `op`. In the array form position decides: the seventh element is the base time and
// the eighth createdAt, so seven elements are too few, while eight pass with the last two bases
// absent.
TEST(SyncRecords, ValueReadersAndTheirErrors) {
  struct Case {
    const char* name;
    std::string input;
    // Compared whole, so a change in the wording of an error fails the case. The text names no
    // path: the base version case gets the same "missing field `changeId`" as a change lacking its
    // own, and tells them apart only because its outer changeId is present.
    std::string want;  // "<ok>" or the error
  } cases[] = {
      {"change object", kChange, "<ok>"},
      {"change without payload",
       R"({"changeId":"c","deviceId":"d","entityType":"t","entityId":"e","op":"insert","createdAt":"t"})",
       "missing field `payload`"},
      {"change without op and payload",
       R"({"changeId":"c","deviceId":"d","entityType":"t","entityId":"e","createdAt":"t"})", "missing field `op`"},
      {"ChangeId is another key",
       R"({"ChangeId":"c","deviceId":"d","entityType":"t","entityId":"e","op":"x","payload":1,"createdAt":"t"})",
       "missing field `changeId`"},
      {"changeId a number",
       R"({"changeId":5,"deviceId":"d","entityType":"t","entityId":"e","op":"x","payload":1,"createdAt":"t"})",
       "invalid type: integer `5`, expected a string"},
      {"change of 7 elements", R"(["c","d","t","e","insert",{},null])",
       "invalid length 7, expected struct SyncChange with 10 elements"},
      {"change of 8 elements, no base", R"(["c","d","t","e","insert",{},null,"t"])", "<ok>"},
      {"change of 11 elements", R"(["c","d","t","e","insert",{},null,"t",null,null,1])",
       "invalid length 11, expected fewer elements in array"},
      {"base version with a member missing",
       R"({"changeId":"c","deviceId":"d","entityType":"t","entityId":"e","op":"x","payload":1,"createdAt":"t",)"
       R"("baseVersion":{"createdAt":"t0","deviceId":"d0"}})",
       "missing field `changeId`"},
      {"seen map of a number", R"({"changeId":"c","deviceId":"d","entityType":"t","entityId":"e","op":"x",)"
                               R"("payload":1,"createdAt":"t","baseSeen":{"d0":5}})",
       "invalid type: integer `5`, expected a string"},
      {"change as a string", R"("x")", "invalid type: string \"x\", expected struct SyncChange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json::parse throws on malformed text, so each input must be valid JSON; only its shape may
    // be wrong.
    EXPECT_EQ(error_of(parse_sync_change_value(json::parse(c.input))), c.want);
  }
}

// A bad value is reported ahead of missing members: 4294967296, one above the largest u32, is
// refused although the rest of that packet is absent. The length in an array error is not always
// the number of elements given: seven elements yield 8, four yield 4.
TEST(SyncRecords, PacketReaders) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"minimal object", packet_text("[" + std::string(kChange) + "]"), "<ok>"},
      {"empty object", "{}", "missing field `version`"},
      {"without assetHashes", R"({"version":1,"packetId":"p","device":)" + std::string(kDevice) +
                                  R"(,"exportedAt":"t","changes":[]})",
       "missing field `assetHashes`"},
      {"changes null", R"({"version":1,"packetId":"p","device":)" + std::string(kDevice) +
                           R"(,"exportedAt":"t","changes":null,"assetHashes":[]})",
       "invalid type: null, expected a sequence"},
      {"device without platform",
       R"({"version":1,"packetId":"p","device":{"deviceId":"d","deviceName":"n","createdAt":"t","lastSeenAt":"t"},"exportedAt":"t","changes":[],"assetHashes":[]})",
       "missing field `platform`"},
      {"second change a number", packet_text("[" + std::string(kChange) + ",5]"),
       "invalid type: integer `5`, expected struct SyncChange"},
      {"version too large", R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"array of 7", R"([1,"p",)" + std::string(kDevice) + R"(,"t",null,null,null])",
       "invalid length 8, expected struct SyncPacket with 10 elements"},
      {"array of 4", R"([1,"p",)" + std::string(kDevice) + R"(,"t"])",
       "invalid length 4, expected struct SyncPacket with 10 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_sync_packet_value(json::parse(c.text))), c.want);
  }
  // Text reading adds the position, refuses repeated keys and trailing text.
  EXPECT_EQ(error_of(parse_sync_packet_text("null")), "invalid type: null, expected struct SyncPacket at line 1 column 4");
  // Has to go through the text reader: a parsed JSON value holds a key once, so the repetition
  // would be lost before a value reader saw it. The packet also lacks required members, yet the
  // repeated key is what gets reported.
  const std::string twice = R"({"version":1,"changes":[],"changes":[]})";
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // column open.
  EXPECT_EQ(error_of(parse_sync_packet_text(twice)).rfind("duplicate field `changes` at line 1", 0), 0u);
  EXPECT_EQ(error_of(parse_sync_packet_text(packet_text("[]") + " x")).rfind("trailing characters", 0), 0u);

  // Absent optional members and nulls read alike.
  auto p = parse_sync_packet_value(json::parse(packet_text("[]")));
  // Ends the test on failure, since the next line dereferences the result.
  ASSERT_OK(p);
  EXPECT_FALSE(p->since || p->target_device_id || p->since_watermark || p->watermark);
}

TEST(SyncRecords, WatermarkAndImportResultReaders) {
  EXPECT_EQ(error_of(parse_sync_watermark_value(json::parse(R"(["a"])"))),
            "invalid length 1, expected struct SyncWatermark with 2 elements");
  EXPECT_EQ(error_of(parse_sync_watermark_value(json(nullptr))), "invalid type: null, expected struct SyncWatermark");
  EXPECT_EQ(error_of(parse_sync_watermark_text(R"({"createdAt":"a","createdAt":"b"})")).rfind(
                "duplicate field `createdAt`", 0),
            0u);
  // The three counts are enough in array form; the source device then reads as an empty string and
  // the watermark as unset.
  auto r = parse_sync_import_result_value(json::parse("[1,0,0]"));
  ASSERT_OK(r);
  EXPECT_EQ(r->source_device_id, "");
  EXPECT_FALSE(r->source_watermark);
  EXPECT_EQ(error_of(parse_sync_import_result_value(json::parse("[1,0]"))),
            "invalid length 2, expected struct SyncImportResult with 5 elements");
  EXPECT_EQ(error_of(parse_sync_import_result_value(json::parse(R"([-1,0,0])"))),
            "invalid value: integer `-1`, expected usize");
  // Unlike the optional packet members, an absent sourceDeviceId and a null one differ: absent
  // gives the empty string, null is an error.
  EXPECT_EQ(error_of(parse_sync_import_result_value(
                json::parse(R"({"importedChanges":1,"skippedChanges":0,"conflicts":0,"sourceDeviceId":null})"))),
            "invalid type: null, expected a string");
}

TEST(SyncRecords, StatusReader) {
  // Sets only the strings; the other members keep their defaults and must survive the round trip
  // too.
  SyncStatus s;
  s.status = "idle";
  s.device_id = "d";
  s.device_name = "n";
  s.bootstrap_state = "completed";
  auto back = parse_sync_status_value(json(s));
  ASSERT_OK(back);
  EXPECT_EQ(json(*back), json(s));
  EXPECT_EQ(error_of(parse_sync_status_value(json::parse(
                R"({"status":"idle","deviceId":"d","deviceName":"n","pendingChanges":1,"bootstrapState":"x"})"))),
            "missing field `conflictCount`");
  // Five elements are given but the message says 11, so the expected text can't be worked out by
  // counting the input.
  EXPECT_EQ(error_of(parse_sync_status_value(json::parse(R"(["idle","d","n",1,2])"))),
            "invalid length 11, expected struct SyncStatus with 19 elements");
  // A fraction is refused, not cut to 12, and this comes before the missing conflictCount is
  // noticed.
  EXPECT_EQ(error_of(parse_sync_status_value(json::parse(
                R"({"status":"idle","deviceId":"d","deviceName":"n","pendingChanges":12.5})"))),
            "invalid type: floating point `12.5`, expected i64");
}

TEST(SyncRecords, WrittenForms) {
  auto change = parse_sync_change_value(json::parse(kChange));
  ASSERT_OK(change);
  // Value form: sorted keys, absent members as null.
  EXPECT_EQ(json(*change).dump(),
            R"({"baseSeen":null,"baseUpdatedAt":null,"baseVersion":null,"changeId":"c1","createdAt":"t","deviceId":"d","entityId":"p1","entityType":"pages","op":"insert","payload":{"id":"p1"}})");
  // Compact text: record order, the bases (which older readers skip) last.
  EXPECT_EQ(compact_text(*change),
            R"({"changeId":"c1","deviceId":"d","entityType":"pages","entityId":"p1","op":"insert","payload":{"id":"p1"},"baseUpdatedAt":null,"createdAt":"t","baseVersion":null,"baseSeen":null})");
  change->base_version = SyncVersionRef{"t0", "d0", "c0"};
  // Given as d0 then d, but written as d then d0: the map comes out in key order, whatever order
  // it was filled in.
  change->base_seen = SeenVersions{{"d0", "t0"}, {"d", "t-1"}};
  // Takes everything from baseVersion to the end, which also proves that nothing follows baseSeen.
  EXPECT_EQ(compact_text(*change).substr(compact_text(*change).find("\"baseVersion\"")),
            R"("baseVersion":{"createdAt":"t0","deviceId":"d0","changeId":"c0"},"baseSeen":{"d":"t-1","d0":"t0"}})");
  auto reread = parse_sync_change_value(json(*change));
  ASSERT_OK(reread);
  EXPECT_EQ(reread->base_version, change->base_version);
  EXPECT_EQ(reread->base_seen, change->base_seen);
  EXPECT_EQ(compact_text(SyncWatermark{"a", "b"}), R"({"createdAt":"a","changeId":"b"})");

  auto p = parse_sync_packet_value(json::parse(packet_text("[" + std::string(kChange) + "]")));
  ASSERT_OK(p);
  const std::string pretty = pretty_packet_text(*p);
  // The 20 characters run through the indent of the second member, so they fix version as the
  // first key and two spaces per level.
  EXPECT_EQ(pretty.substr(0, 20), "{\n  \"version\": 1,\n  ");
  EXPECT_NE(pretty.find("\n  \"assetHashes\": []\n}"), std::string::npos);
  // The payload sits three levels deep (packet, changes array, change), hence six spaces, and its
  // own members eight.
  EXPECT_NE(pretty.find("\n      \"payload\": {\n        \"id\": \"p1\"\n      },"), std::string::npos);
  // The text ends at the brace, without a closing newline.
  EXPECT_EQ(pretty.back(), '}');
  // The file reads back to the same packet.
  auto back = parse_sync_packet_text(pretty);
  ASSERT_OK(back);
  EXPECT_EQ(json(*back), json(*p));
}

TEST(SyncRecords, WatermarkOrder) {
  // Equal times fall back to the change id, compared as text: "ab" sorts before "b" although it is
  // longer.
  EXPECT_TRUE(watermark_less({"t1", "ab"}, {"t1", "b"}));
  // The time outranks the id: .100Z comes first even though "z" is greater than "a".
  EXPECT_TRUE(watermark_less({"2025-01-01T00:00:00.100Z", "z"}, {"2025-01-01T00:00:00.200Z", "a"}));
  // The order is strict, so a watermark is not less than itself.
  EXPECT_FALSE(watermark_less({"t1", "b"}, {"t1", "b"}));
}

}  // namespace
}  // namespace tavrin::db::sync::testing
