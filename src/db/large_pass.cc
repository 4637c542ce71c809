/*
 * Changes two connection settings on construction and keeps each earlier value only if its change
 * succeeded, so destruction puts back just what this pass changed.
 */
#include "db/large_pass.h"

#include <string>
#include <string_view>

#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::db {

namespace {

constexpr std::string_view kCacheSize = "PRAGMA cache_size";
// 128 MiB, as a negative size in KiB; positive sizes count pages.
constexpr int64_t kLargePassCache = -131072;
constexpr std::string_view kSetLargeCache = "PRAGMA cache_size=-131072";
constexpr std::string_view kLogLimit = "PRAGMA journal_size_limit";
constexpr std::string_view kNoLogLimit = "PRAGMA journal_size_limit=-1";

}  // namespace

LargePass::LargePass(Database& db) : db_(db) {
  auto size = query_int(db_, kCacheSize);
  // A pass nested in another finds -131072 already set and keeps nothing, so its end leaves the
  // outer pass's cache alone.
  if (size.ok() && *size != kLargePassCache && db_.exec(kSetLargeCache).ok()) previous_ = *size;
  auto limit = query_int(db_, kLogLimit);
  // A negative limit already means none, so nothing is lifted or restored.
  if (limit.ok() && *limit >= 0 && db_.exec(kNoLogLimit).ok()) previous_log_limit_ = *limit;
}

LargePass::~LargePass() {
  if (previous_) (void)db_.exec("PRAGMA cache_size=" + std::to_string(*previous_));
  if (previous_log_limit_) (void)db_.exec("PRAGMA journal_size_limit=" + std::to_string(*previous_log_limit_));
}

}  // namespace tavrin::db
