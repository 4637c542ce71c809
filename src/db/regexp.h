// The `regexp(pattern, text)` SQL function over RE2 (linear time, Unicode).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

struct sqlite3;

namespace tavrin::db {

// Registers `regexp` on the raw connection handle with its compiled-pattern
// cache, which the connection frees when it closes. Database::open calls
// it, so this file needs nothing of Database. Fails with SQLite's text.
Status register_regexp_function(sqlite3* conn);

// What `regexp` would answer for this pattern before matching anything:
// its refusal ("Regex pattern too long", RE2's compile error) or OK. Lets
// a statement refuse a bad pattern even when no row reaches the function.
Status check_regexp_pattern(std::string_view pattern);

// Rewrites the Perl classes \d \s \w (and negations) to their Unicode
// meaning, since RE2's are ASCII only.
std::string unicode_perl_classes(std::string_view pattern);

}  // namespace tavrin::db
