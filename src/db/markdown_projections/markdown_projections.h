// Markdown projections: one markdown text (the source) for a page. A
// projection is either attached to an ordinary page (made on demand, no
// page of its own) or standalone (its own page, which is at the same time
// its source page, recorded as projection_page_id). Only standalone
// projections are listed.
//
// Every operation runs on a connection its caller has locked. Failures carry
// SQLite's own text; an unknown projection is "Query returned no rows".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::markdown_projections {

struct MarkdownProjection {
  std::string id;
  std::string source_page_id;
  std::optional<std::string> projection_page_id;  // none: attached to its source page
  std::string source;
  std::string config;  // JSON text, "{}" at creation
  std::string created_at;
  std::string updated_at;

  bool operator==(const MarkdownProjection&) const = default;
};

// One entry of the list, with its source page's current title.
struct MarkdownProjectionSummary {
  std::string id;
  std::string source_page_id;
  std::string page_title;
  std::string updated_at;

  bool operator==(const MarkdownProjectionSummary&) const = default;
};

inline constexpr db::SqlText kMarkdownProjectionColumns =
    "id, source_page_id, projection_page_id, source, config, created_at, updated_at";

// Registers the projection commands (open_projection_window answers from
// the runtime commands).
void register_commands(commands::CommandRegistry& r);

Result<MarkdownProjection> get_markdown_projection(db::Database& db, std::string_view id);
// The page's projection, created (attached, empty source) when the page is
// the source of none. An attached projection is preferred over standalone
// ones, then the oldest. An unknown page fails with the foreign-key error.
Result<MarkdownProjection> get_or_create_markdown_projection(db::Database& db, std::string_view source_page_id);
// A new standalone projection whose own page is the given, existing page.
Result<MarkdownProjection> create_standalone_projection(db::Database& db, std::string_view page_id);
// Replaces the source text exactly (empty included) and reads the row back.
Result<MarkdownProjection> update_markdown_projection_source(db::Database& db, std::string_view id,
                                                             std::string_view source);
// The standalone projections, most recently updated first.
Result<std::vector<MarkdownProjectionSummary>> list_markdown_projections(db::Database& db);
// Deletes the projection; a standalone one takes its own page (with the
// page's blocks) along. The page an attached projection belongs to is the
// user's and stays. One transaction.
Status delete_markdown_projection(db::Database& db, std::string_view id);

}  // namespace tavrin::markdown_projections
