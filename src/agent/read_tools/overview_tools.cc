// The workspace overview (a paged plain-text map of pages, tags, supertags
// and chains), the time entries of local days, and the current local date
// and time. Calendar days are those of the server machine's time zone.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "agent/read_tools/read_tools_internal.h"
#include "agent/records.h"
#include "agent/workspace/tool_args.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/blocks/blocks.h"
#include "db/chains/chains.h"
#include "db/pages/pages.h"
#include "db/pomodoro/pomodoro.h"
#include "db/pomodoro/time_entry_list.h"
#include "db/supertags/supertags.h"
#include "db/tags/tags.h"

namespace tavrin::agent::read_tools {
namespace {

using jsonr::Presence;

// ---- Workspace overview ----

struct WorkspaceOverviewArgs {
  // Pages count from 1. These initial values also reach the record shape through initial(), and
  // they stand when the call has no arguments at all.
  uint64_t page = 1;
  uint64_t limit = 1000;
};

const jsonr::RecordShape<WorkspaceOverviewArgs>& overview_shape() {
  static const auto* s = &(new jsonr::RecordShape<WorkspaceOverviewArgs>("struct WorkspaceOverviewArgs"))
                              ->field<&WorkspaceOverviewArgs::page>("page", Presence::kDefault)
                              .field<&WorkspaceOverviewArgs::limit>("limit", Presence::kDefault)
                              .initial(WorkspaceOverviewArgs{});
  return *s;
}

// Both helpers stop at the largest value instead of wrapping, because page and limit come straight
// from the caller. A wrapped offset could fall back into the list and show the wrong entries for
// an enormous page number.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The zero test protects the division; a product with b equal to 0 is simply 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Writes the header even when there is nothing to list, so each category stays visible. Requires
// page >= 1, since page - 1 is unsigned, and limit >= 1; run_workspace_overview ensures both.
void write_section(std::vector<std::string>& lines, std::string_view name, const std::vector<std::string>& entries,
                   uint64_t page, uint64_t limit) {
  // For 2500 entries and a limit of 1000, page 3 has offset 2000, hasMore false (3000 is not below
  // 2500) and lists 500 entries. Page 4 has offset 3000 and prints (empty).
  const uint64_t offset = saturating_mul(limit, page - 1);
  const uint64_t total = entries.size();
  lines.push_back("=== " + std::string(name) + " (page " + std::to_string(page) +
                  ", hasMore: " + (saturating_add(offset, limit) < total ? "true" : "false") + ") ===");
  if (offset >= total) {
    lines.push_back("(empty)");
    return;
  }
  // Taking the minimum with what is left keeps the end inside the list and the sum from
  // overflowing. The subtraction is valid because offset < total was established above.
  const uint64_t end = offset + std::min(limit, total - offset);
  lines.insert(lines.end(), entries.begin() + offset, entries.begin() + end);
}

std::string parent_part(const std::optional<std::string>& parent,
                        const std::unordered_map<std::string, std::string>& names) {
  if (!parent) return "";
  // A parent that is not in the map is shown by its id twice, so the line keeps its form and the
  // link is not lost.
  auto it = names.find(*parent);
  return " parent=[" + *parent + "] " + (it == names.end() ? *parent : it->second);
}

// Children are listed by title or name, not by id, in the order in which the caller collected
// them.
std::string children_part(const std::string& id,
                          const std::unordered_map<std::string, std::vector<std::string>>& children) {
  auto it = children.find(id);
  if (it == children.end() || it->second.empty()) return "";
  std::string out = " children=";
  for (size_t i = 0; i < it->second.size(); ++i) out += (i > 0 ? "/" : "") + it->second[i];
  return out;
}

Result<std::string> run_workspace_overview(const ToolCallEnv& env) {
  WorkspaceOverviewArgs args;
  // Blank argument text is not valid JSON, so it skips the parser and keeps the defaults.
  if (!trim_unicode(env.arguments).empty()) {
    TAVRIN_ASSIGN_OR_RETURN(args, jsonr::parse_record_text(overview_shape(), env.arguments));
  }
  // A page or limit of 0 is raised to 1, which write_section depends on.
  const uint64_t page = std::max<uint64_t>(args.page, 1);
  const uint64_t limit = std::max<uint64_t>(args.limit, 1);
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(auto pages, pages::list_pages(*db));
  TAVRIN_ASSIGN_OR_RETURN(auto tags, tags::list_tags(*db));
  TAVRIN_ASSIGN_OR_RETURN(auto supertags, supertags::list_supertags(*db));
  TAVRIN_ASSIGN_OR_RETURN(auto chains, chains::list_chains(*db));

  std::unordered_map<std::string, std::string> page_titles, supertag_names;
  std::unordered_map<std::string, std::vector<std::string>> page_children, supertag_children;
  std::unordered_map<std::string, supertags::Supertag> supertags_by_id;
  // The lookup maps are filled completely before any line is built, because a parent may be listed
  // after its child.
  for (const auto& p : pages) page_titles.emplace(p.id, p.title);
  for (const auto& p : pages) {
    if (p.parent_id) page_children[*p.parent_id].push_back(p.title);
  }
  for (const auto& s : supertags) {
    supertag_names.emplace(s.id, s.name);
    // Only the Supertag part of the list item is stored, as that is the value type of the map
    // build_supertag_path takes.
    supertags_by_id.emplace(s.id, static_cast<const supertags::Supertag&>(s));
    if (s.parent_id) supertag_children[*s.parent_id].push_back(s.name);
  }

  std::vector<std::string> page_lines, tag_lines, supertag_lines, chain_lines;
  for (const auto& p : pages) {
    page_lines.push_back("[" + p.id + "] " + p.title + parent_part(p.parent_id, page_titles) +
                         children_part(p.id, page_children));
  }
  for (const auto& t : tags) tag_lines.push_back("[" + t.id + "] " + t.name);
  for (const auto& s : supertags) {
    // The path needs the finished supertags_by_id map. The plain name is added just when it
    // differs from the path, so it is not printed twice.
    const std::string path = supertags::build_supertag_path(s.id, supertags_by_id);
    supertag_lines.push_back("[" + s.id + "] " + path + (path != s.name ? " (name: " + s.name + ")" : "") +
                             parent_part(s.parent_id, supertag_names) + children_part(s.id, supertag_children) +
                             " (可用 get_supertag_fields)");
  }
  for (const auto& c : chains) chain_lines.push_back("[" + c.id + "] " + c.name + " (可用 get_chain_details)");

  std::vector<std::string> lines;
  // All four sections share one page and limit. With a limit of 1000, page 2 of a workspace with
  // 1500 pages and 30 tags shows 500 pages and an empty Tags section.
  write_section(lines, "Pages", page_lines, page, limit);
  write_section(lines, "Tags", tag_lines, page, limit);
  write_section(lines, "Supertags", supertag_lines, page, limit);
  write_section(lines, "Chains", chain_lines, page, limit);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

// ---- Calendar helpers (local time zone) ----

struct Date {
  // The order of the members matters: the defaulted comparison goes through year, month and day in
  // turn, which makes it chronological.
  int year = 0, month = 0, day = 0;
  auto operator<=>(const Date&) const = default;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  // The month must be 1 to 12, as it indexes the table directly; parse_date checks the range
  // before calling.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Takes exactly ten characters and has no tolerance for blanks or signs. 2024-02-29 passes, while
// 2023-02-29 and 2024-2-9 fail.
std::optional<Date> parse_date(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  Date d;
  // The order of the tests matters: the length is known before fixed positions are read, and the
  // month is in range before days_in_month uses it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4, d.year) || !digits(5, 2, d.month) ||
      !digits(8, 2, d.day) || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) {
    return std::nullopt;
  }
  return d;
}

// Surrounding blanks are removed first. The key goes into the error so the model can tell which of
// the two dates to correct.
Result<Date> parse_tool_date(std::string_view text, std::string_view key) {
  std::optional<Date> d = parse_date(trim_unicode(text));
  if (!d) return Status::invalid_argument(std::string(key) + " must use YYYY-MM-DD format");
  return *d;
}

// Expects a valid date and carries over at most one month and one year: 2023-12-31 becomes
// 2024-01-01, and 2024-02-28 becomes 2024-02-29.
Date next_day(Date d) {
  if (++d.day > days_in_month(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

std::string date_text(const Date& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// Local midnight of the day as Unix seconds: the earlier instant when the
// clock passes midnight twice, an error when it skips it.
Result<int64_t> local_date_bound(const Date& d) {
  // Midnight is tried once as standard time and once as daylight time, and a candidate counts only
  // if converting it back gives 00:00:00 of the same day. On a summer date the standard-time guess
  // usually comes back as 01:00 and is dropped.
  std::optional<int64_t> best;
  for (int dst : {0, 1}) {
    // A fresh struct for each try, because mktime normalises the fields it is given and would
    // leave changed values for the second pass.
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year != d.year - 1900 || back.tm_mon != d.month - 1 || back.tm_mday != d.day || back.tm_hour != 0 ||
        back.tm_min != 0 || back.tm_sec != 0) {
      continue;
    }
    // Both tries can survive when the clock is set back over midnight; the earlier one is kept so
    // that the day includes the repeated stretch.
    if (!best || t < *best) best = t;
  }
  if (!best) return Status::invalid_argument("local date boundary does not exist");
  return *best;
}

std::string local_date_of(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return date_text({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday});
}

// ---- Time entries ----

// Every day of a range is listed, so the range is bounded (a century).
constexpr int64_t kMaxRangeDays = 36600;

// Without an end date the range is the single start day. The dates stay text here and are checked
// later by parse_tool_date.
struct GetTimeEntriesArgs {
  std::string start_date;
  std::optional<std::string> end_date;
  bool include_blocks = true;
};

const jsonr::RecordShape<GetTimeEntriesArgs>& time_entries_shape() {
  static const auto* s = &(new jsonr::RecordShape<GetTimeEntriesArgs>("struct GetTimeEntriesArgs"))
                              ->field<&GetTimeEntriesArgs::start_date>("startDate", Presence::kRequired)
                              .field<&GetTimeEntriesArgs::end_date>("endDate", Presence::kOptional)
                              .field<&GetTimeEntriesArgs::include_blocks>("includeBlocks", Presence::kDefault)
                              .initial(GetTimeEntriesArgs{});
  return *s;
}

// Common form for manual entries and pomodoro sessions, so both can be merged and sorted together.
// start_at keeps the stored text for the answer, while start_seconds is what local_date_of uses to
// find the day.
struct TimeEntry {
  std::string id, source, title, start_at, end_at;
  int64_t start_seconds = 0;
  int64_t duration_seconds = 0;
  std::optional<std::string> block_id, page_id;
  json metadata;
};

struct Range {
  Instant from, to;
};

// Both intervals exclude their end: an entry that ends exactly at the start of the range, or
// begins exactly at its end, is left out. One from 23:30 to 00:30 belongs to the ranges of both
// days.
bool overlaps(const Range& r, const Instant& start, const Instant& end) { return r.from < end && start < r.to; }

// Rounds down to full seconds: from 10.9 to 12.1 the seconds differ by 2, but the smaller fraction
// at the end takes one off, giving 1. An end before the start gives 0, so it cannot lower the
// totals.
int64_t whole_seconds(const Instant& start, const Instant& end) {
  int64_t s = end.seconds - start.seconds;
  if (end.nanos < start.nanos) --s;
  return std::max<int64_t>(s, 0);
}

Result<std::vector<TimeEntry>> collect_manual_time_entries(db::Database& db, const Range& range) {
  TAVRIN_ASSIGN_OR_RETURN(auto rows, pomodoro::list_manual_time_entries(db));
  std::vector<TimeEntry> out;
  for (auto& r : rows) {
    std::optional<Instant> start = parse_rfc3339_instant(r.start_at), end = parse_rfc3339_instant(r.end_at);
    // An entry whose times cannot be parsed is skipped without an error, so one bad row does not
    // fail the whole answer.
    if (!start || !end || !overlaps(range, *start, *end)) continue;
    out.push_back({r.id, "manual", r.title, r.start_at, r.end_at, start->seconds, whole_seconds(*start, *end),
                   r.block_id, r.page_id, json{{"createdAt", r.created_at}, {"updatedAt", r.updated_at}}});
  }
  return out;
}

std::string instant_text(const Instant& at) {
  return format_rfc3339(SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(at.seconds) + std::chrono::nanoseconds(at.nanos))));
}

Result<std::vector<TimeEntry>> collect_pomodoro_time_entries(db::Database& db, const Range& range) {
  TAVRIN_ASSIGN_OR_RETURN(auto rows, pomodoro::get_all_pomodoro_sessions(db));
  std::vector<TimeEntry> out;
  for (auto& r : rows) {
    if (r.status != "completed") continue;
    std::optional<Instant> start = parse_rfc3339_instant(r.started_at);
    if (!start) continue;
    std::optional<Instant> end = r.ended_at ? parse_rfc3339_instant(*r.ended_at) : std::nullopt;
    // An end that is missing or cannot be parsed is replaced by the start plus the larger of
    // planned and elapsed time, but at least 60 seconds. Planned 1500 and elapsed 0 gives 1500; 0
    // and 0 gives 60.
    if (!end) {
      end = *start;
      end->seconds += std::max<int64_t>(std::max(r.planned_sec, r.elapsed_sec), 60);
    }
    if (!overlaps(range, *start, *end)) continue;
    std::string title = r.label;
    // Sessions with a blank label get a fixed title; any kind other than focus is titled as a
    // break.
    if (trim_unicode(title).empty()) title = r.kind == "focus" ? "番茄钟专注" : "番茄钟休息";
    // The end is written from the computed instant, not from the stored text, because the stored
    // end may be absent.
    out.push_back({r.id, "pomodoro", std::move(title), r.started_at, instant_text(*end), start->seconds,
                   whole_seconds(*start, *end), r.block_id, r.page_id,
                   json{{"kind", r.kind},
                        {"status", r.status},
                        {"interruptionCount", r.interruptions},
                        {"cycleIndex", r.cycle_index}}});
  }
  return out;
}

// The answer of get_time_entries; `loaded` takes the linked blocks.
Result<std::string> time_entries_text(const ToolCallEnv& env, std::vector<SimplifiedBlock>& loaded) {
  TAVRIN_ASSIGN_OR_RETURN(GetTimeEntriesArgs args, jsonr::parse_record_text(time_entries_shape(), env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(Date start, parse_tool_date(args.start_date, "startDate"));
  // A missing endDate reuses the text of startDate, which gives a range of one day.
  TAVRIN_ASSIGN_OR_RETURN(Date end, parse_tool_date(args.end_date.value_or(args.start_date), "endDate"));
  if (end < start) return Status::invalid_argument("endDate must be the same as or after startDate");
  TAVRIN_ASSIGN_OR_RETURN(int64_t from, local_date_bound(start));
  // The upper bound is the midnight after the last day, so that day is covered in full. Since both
  // bounds come from the local calendar, days of 23 or 25 hours are covered correctly too.
  TAVRIN_ASSIGN_OR_RETURN(int64_t to, local_date_bound(next_day(end)));
  // Tested before the database is locked and before the loop that creates one list for each day,
  // whose size this limits. The bound is 36600 * 86400 = 3162240000 seconds.
  if (to - from > kMaxRangeDays * 86400) {
    return Status::invalid_argument("the date range is longer than " + std::to_string(kMaxRangeDays) + " days");
  }
  const Range range{{from, 0}, {to, 0}};

  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<TimeEntry> entries, collect_manual_time_entries(*db, range));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<TimeEntry> sessions, collect_pomodoro_time_entries(*db, range));
  entries.insert(entries.end(), std::make_move_iterator(sessions.begin()), std::make_move_iterator(sessions.end()));
  std::stable_sort(entries.begin(), entries.end(), [](const TimeEntry& a, const TimeEntry& b) {
    return a.start_at != b.start_at ? a.start_at < b.start_at : a.id < b.id;
  });

  // With includeBlocks false both maps and `loaded` stay empty, and each entry reports null for
  // its block and page.
  std::unordered_map<std::string, json> block_info, page_info;
  if (args.include_blocks) {
    std::vector<std::string> block_ids, page_ids;
    // Several entries may point to one block or page, so ids are collected once each before
    // anything is loaded.
    for (const TimeEntry& e : entries) {
      if (e.block_id && std::find(block_ids.begin(), block_ids.end(), *e.block_id) == block_ids.end()) {
        block_ids.push_back(*e.block_id);
      }
      if (e.page_id && std::find(page_ids.begin(), page_ids.end(), *e.page_id) == page_ids.end()) {
        page_ids.push_back(*e.page_id);
      }
    }
    if (!block_ids.empty()) {
      TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> found, blocks::get_blocks_by_ids(*db, block_ids));
      for (const blocks::Block& b : found) {
        // The blocks form a flat list here, not a tree, hence level 0 for each.
        loaded.push_back(SimplifiedBlock{b.id, b.page_id, b.parent_id, b.content, 0});
        block_info[b.id] = {{"id", b.id}, {"content", b.content}, {"pageId", b.page_id}};
        if (std::find(page_ids.begin(), page_ids.end(), b.page_id) == page_ids.end()) page_ids.push_back(b.page_id);
      }
    }
    for (const std::string& id : page_ids) {
      // A page that cannot be read is left out of the map and shows as null in its entries; the
      // call goes on.
      Result<pages::Page> p = pages::get_page_by_id(*db, id);
      if (p.ok()) page_info[id] = {{"id", p->id}, {"title", p->title}};
    }
  }

  std::map<std::string, json> days;
  // Each day of the range gets an empty list first, so days without entries appear too. The
  // zero-padded dates keep the text-ordered map in calendar order.
  for (Date d = start; d <= end; d = next_day(d)) days[date_text(d)] = json::array();
  int64_t total = 0, pomodoro_total = 0, manual_total = 0;
  for (TimeEntry& e : entries) {
    auto lookup = [](const std::unordered_map<std::string, json>& m, const std::optional<std::string>& id) {
      auto it = id ? m.find(*id) : m.end();
      return it == m.end() ? json(nullptr) : it->second;
    };
    // Totals add the full length of each entry, not just the part inside the range: 23:30 to 00:30
    // counts 3600 seconds when either day is asked for.
    total += e.duration_seconds;
    (e.source == "pomodoro" ? pomodoro_total : manual_total) += e.duration_seconds;
    json entry = {{"id", e.id},
                  {"source", e.source},
                  {"title", e.title},
                  {"startAt", e.start_at},
                  {"endAt", e.end_at},
                  {"durationSeconds", e.duration_seconds},
                  {"blockId", e.block_id ? json(*e.block_id) : json(nullptr)},
                  {"pageId", e.page_id ? json(*e.page_id) : json(nullptr)},
                  {"block", lookup(block_info, e.block_id)},
                  {"page", lookup(page_info, e.page_id)},
                  {"metadata", std::move(e.metadata)}};
    // Entries are filed under the local day they start on. One that began the evening before
    // startDate and runs into the range therefore adds its own earlier day to the list.
    days[local_date_of(e.start_seconds)].push_back(std::move(entry));
  }
  json day_list = json::array();
  for (auto& [date, list] : days) day_list.push_back({{"date", date}, {"entries", std::move(list)}});
  return jsontext::compact(json{
      {"days", std::move(day_list)},
      {"range", {{"startDate", date_text(start)}, {"endDate", date_text(end)}, {"timezone", "local"}}},
      {"summary",
       {{"totalEntries", entries.size()},
        {"totalSeconds", total},
        {"pomodoroSeconds", pomodoro_total},
        {"manualSeconds", manual_total}}},
  });
}

// The linked blocks come back beside the answer, for the run to cite.
ToolResult run_get_time_entries(const ToolCallEnv& env) {
  std::vector<SimplifiedBlock> loaded;
  ToolResult out = tool_result(time_entries_text(env, loaded));
  // Attached only on success, so a failed call does not hand over blocks.
  if (!out.failed) out.loaded = std::move(loaded);
  return out;
}

// ---- Current date and time ----

struct GetCurrentDatetimeArgs {
  bool include_utc = true;
};

const jsonr::RecordShape<GetCurrentDatetimeArgs>& datetime_shape() {
  static const auto* s = &(new jsonr::RecordShape<GetCurrentDatetimeArgs>("struct GetCurrentDatetimeArgs"))
                              ->field<&GetCurrentDatetimeArgs::include_utc>("includeUtc", Presence::kDefault)
                              .initial(GetCurrentDatetimeArgs{});
  return *s;
}

// Pads to at least two digits; used for clock fields and for the parts of the UTC offset.
std::string two(long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02ld", v);
  return buf;
}

}  // namespace

// The moment is a parameter, so the text depends just on the arguments and the machine's time
// zone. Both calendar forms come from the same second and cannot drift apart.
std::string current_datetime_text(int64_t unix_seconds, bool include_utc) {
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{}, utc{};
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  const long offset = local.tm_gmtoff;
  // The sign is split off before dividing, so it is written once and the minutes do not turn
  // negative: -12600 gives 3 hours and 30 minutes, written as -03:30.
  const long abs_offset = offset < 0 ? -offset : offset;
  const std::string offset_text = std::string(offset < 0 ? "-" : "+") + two(abs_offset / 3600) + ":" +
                                  two((abs_offset % 3600) / 60);
  const std::string date = date_text({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
  const std::string time = two(local.tm_hour) + ":" + two(local.tm_min) + ":" + two(local.tm_sec);
  std::string out = R"({"localDate":)";
  jsontext::append(out, date);
  out += R"(,"localTime":)";
  jsontext::append(out, time);
  out += R"(,"localDatetime":)";
  jsontext::append(out, date + "T" + time + offset_text);
  out += R"(,"utcDatetime":)";
  // The key is written in either case, with null when UTC was not asked for, so the shape of the
  // answer stays the same.
  if (include_utc) {
    jsontext::append(out, date_text({utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday}) + "T" + two(utc.tm_hour) +
                              ":" + two(utc.tm_min) + ":" + two(utc.tm_sec) + "Z");
  } else {
    jsontext::append_null(out);
  }
  out += R"(,"utcOffset":)";
  jsontext::append(out, offset_text);
  out += R"(,"utcOffsetSeconds":)" + std::to_string(offset) + R"(,"weekday":)";
  // tm_wday counts from 0 for Sunday, which is why the table begins with Sun.
  jsontext::append(out, kWeekdays[local.tm_wday]);
  out += R"(,"unixTimestamp":)" + std::to_string(unix_seconds) + "}";
  return out;
}

namespace {

Result<std::string> run_get_current_datetime(const ToolCallEnv& env) {
  GetCurrentDatetimeArgs args;
  // An empty call is allowed and keeps include_utc true; only text that is present has to parse.
  if (!trim_ascii(env.arguments).empty()) {
    TAVRIN_ASSIGN_OR_RETURN(args, jsonr::parse_record_text(datetime_shape(), env.arguments));
  }
  // Milliseconds are divided down to whole seconds, the unit current_datetime_text expects.
  return current_datetime_text(now_unix_ms() / 1000, args.include_utc);
}

}  // namespace

std::vector<ToolEntry> overview_tool_entries() {
  std::vector<ToolEntry> out;
  out.push_back(tool_entry("get_workspace_overview",
                           "Returns a compact workspace overview of pages, tags, supertags, and chains. Use `page` and "
                           "`limit` to paginate each category independently.",
                           R"({"type":"object","properties":{
                             "page":{"type":"integer","minimum":1,"default":1},
                             "limit":{"type":"integer","minimum":1,"default":1000}},"required":[]})",
                           false, run_workspace_overview));
  // Built from a definition and a handler directly, not through tool_entry, because
  // run_get_time_entries returns a complete ToolResult with the linked blocks, where the other
  // handlers return just text or an error.
  out.push_back({tool_definition_from_text(
                     "get_time_entries",
                     "Returns complete focus time entries for one day or an inclusive date range. Includes "
                     "completed pomodoro sessions and manual time blocks as pure JSON.",
                     R"({"type":"object","properties":{
                             "startDate":{"type":"string","description":"Local date in YYYY-MM-DD format."},
                             "endDate":{"type":"string","description":"Optional inclusive local date in YYYY-MM-DD format. Defaults to startDate."},
                             "includeBlocks":{"type":"boolean","default":true,"description":"Whether to include linked block/page basic information."}},
                             "required":["startDate"]})",
                     false),
                 run_get_time_entries});
  out.push_back(tool_entry("get_current_datetime",
                           "Returns the current local date and time from the user's machine, with UTC offset and "
                           "optional UTC timestamp. Use this whenever the user asks about today, now, current time, "
                           "relative dates, or date-sensitive workspace queries.",
                           R"({"type":"object","properties":{
                             "includeUtc":{"type":"boolean","default":true,"description":"Whether to include the current UTC datetime."}},
                             "required":[]})",
                           false, run_get_current_datetime));
  return out;
}

}  // namespace tavrin::agent::read_tools
