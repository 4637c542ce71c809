// The `regexp(pattern, text)` SQL function over RE2 (linear time, Unicode).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {

class Database;

// Registers `regexp` on the connection with its compiled-pattern cache.
Status register_regexp_function(Database& db);

// Rewrites the Perl classes \d \s \w (and negations) to their Unicode
// meaning, since RE2's are ASCII only.
std::string unicode_perl_classes(std::string_view pattern);

}  // namespace tavrin::db
