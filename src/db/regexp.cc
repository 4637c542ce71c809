// regexp SQL function: patterns compiled once per connection, bounded cache.
#include "db/regexp.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>
#include <sqlite3.h>

#include "common/strings.h"

namespace tavrin::db {

namespace {

// Gives SQL a regexp function that answers 1 or 0 for a pattern found in a text. regexp_fn checks
// both arguments, rewrites the pattern with unicode_perl_classes and compiles it through RE2,
// keeping the result in a cache that SQLite hands back on each call. check_regexp_pattern goes
// through the same rewrite and compile without a connection, so both accept the same patterns.
constexpr size_t kMaxPatternBytes = 1000;
constexpr size_t kMaxTextBytes = 1000000;
constexpr size_t kMaxCachedPatterns = 100;

struct PatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<RE2>> compiled;
};

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

// On success the view points into memory SQLite owns, so it must not outlive the function call. On
// failure the SQL error is already set and the caller just returns; a NULL argument is such an
// error, not a NULL result.
bool read_text_arg(sqlite3_context* ctx, sqlite3_value* v, int index, std::string_view& out) {
  int t = sqlite3_value_type(v);
  if (t == SQLITE_TEXT) {
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    // The byte count is asked for after the text, so it measures the UTF-8 form just produced.
    out = std::string_view(p ? p : "", sqlite3_value_bytes(v));
    // Text that is not UTF-8 cannot be read as text, like a value of
    // another type.
    if (is_valid_utf8(out)) return true;
  }
  std::string msg =
      std::string("Invalid function parameter type ") + type_name(t) + " at index " + std::to_string(index);
  sqlite3_result_error(ctx, msg.c_str(), -1);
  return false;
}

void regexp_fn(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  std::string_view pattern, text;
  if (!read_text_arg(ctx, argv[0], 0, pattern) || !read_text_arg(ctx, argv[1], 1, text)) return;
  if (pattern.size() > kMaxPatternBytes) {
    sqlite3_result_error(ctx, "Regex pattern too long", -1);
    return;
  }
  if (text.size() > kMaxTextBytes) {
    sqlite3_result_error(ctx, "Text too long for regex", -1);
    return;
  }
  auto* cache = static_cast<PatternCache*>(sqlite3_user_data(ctx));
  // Held through the match as well, so the compiled pattern cannot be cleared from the cache while
  // in use.
  std::lock_guard<std::mutex> lock(cache->mu);
  std::string key(pattern);
  auto it = cache->compiled.find(key);
  if (it == cache->compiled.end()) {
    // Clearing comes before the new entry is added, so the iterator used for the match below stays
    // valid.
    if (cache->compiled.size() > kMaxCachedPatterns) cache->compiled.clear();
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(unicode_perl_classes(pattern), opts);
    if (!re->ok()) {
      // SQLite copies the message, so it may go with the RE2 object. A refused pattern is never
      // cached.
      sqlite3_result_error(ctx, re->error().c_str(), -1);
      return;
    }
    it = cache->compiled.emplace(std::move(key), std::move(re)).first;
  }
  // Unanchored: the pattern b is found in abc.
  sqlite3_result_int(ctx, RE2::PartialMatch(text, *it->second) ? 1 : 0);
}

void destroy_cache(void* p) {
  delete static_cast<PatternCache*>(p);
}

}  // namespace

// Repeats the pattern checks of regexp_fn with the same messages; a change to a limit or text
// there belongs here too.
Status check_regexp_pattern(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) return Status::invalid_argument("Invalid function parameter type Text at index 0");
  if (pattern.size() > kMaxPatternBytes) return Status::invalid_argument("Regex pattern too long");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(unicode_perl_classes(pattern), opts);
  if (!re.ok()) return Status::invalid_argument(re.error());
  return Status();
}

std::string unicode_perl_classes(std::string_view p) {
  // Kept without brackets so that it can join a class already open: \w becomes a bracketed class
  // of its own, while [\w-] only has the members put in place.
  static constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
  static constexpr std::string_view kSpace = "\\p{Z}\\t\\n\\v\\f\\r\\x{85}";
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escape is consumed as a pair, so \[ opens no class and in \\d the d stays a literal
    // letter. A lone backslash at the end is copied as it is, for RE2 to refuse.
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      switch (n) {
        case 'd': out += "\\p{Nd}"; continue;
        case 'D': out += "\\P{Nd}"; continue;
        case 'w':
          if (in_class)
            out += kWord;
          else
            out.append("[").append(kWord).append("]");
          continue;
        case 's':
          if (in_class)
            out += kSpace;
          else
            out.append("[").append(kSpace).append("]");
          continue;
        case 'W':
          if (!in_class) {
            out.append("[^").append(kWord).append("]");
            continue;
          }
          break;
        case 'S':
          if (!in_class) {
            out.append("[^").append(kSpace).append("]");
            continue;
          }
          break;
        default: break;
      }
      out += c;
      out += n;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A leading ']' (after an optional '^') is a literal, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

Status register_regexp_function(sqlite3* conn) {
  // On failure SQLite calls destroy_cache itself.
  auto* cache = new PatternCache();
  // SQLite turns x REGEXP y into regexp(y, x), which is why the pattern is argument 0.
  int rc = sqlite3_create_function_v2(conn, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, cache, regexp_fn, nullptr,
                                      nullptr, destroy_cache);
  if (rc != SQLITE_OK) return Status::database(sqlite3_errmsg(conn));
  return Status();
}

}  // namespace tavrin::db
