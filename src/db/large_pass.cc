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

}  // namespace

LargePass::LargePass(Database& db) : db_(db) {
  auto size = query_int(db_, kCacheSize);
  if (size.ok() && *size != kLargePassCache && db_.exec(kSetLargeCache).ok()) previous_ = *size;
}

LargePass::~LargePass() {
  if (previous_) (void)db_.exec("PRAGMA cache_size=" + std::to_string(*previous_));
}

}  // namespace tavrin::db
