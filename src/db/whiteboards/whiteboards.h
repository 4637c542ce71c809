// Whiteboards: one free drawing surface per page. The scene is one JSON text
// that only the client draws; the server stores it untouched and derives
// from it the table whiteboard_refs: one row for every embeddable element
// whose link names an existing block or page. Timestamps here are local
// wall-clock time, "YYYY-MM-DD HH:MM:SS".
//
// Every operation runs on a connection its caller has locked. Failures carry
// SQLite's own text; an unknown whiteboard is "Query returned no rows".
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

namespace tavrin::whiteboards {

struct Whiteboard {
  std::string id;  // chosen by the client that creates it
  std::string page_id;
  std::string scene_json;  // empty in the list
  std::string created_at;
  std::string updated_at;

  bool operator==(const Whiteboard&) const = default;
};

enum class RefType { kBlock, kPage };

// What a link names: a block or a page id (possibly empty, which names
// nothing that exists).
struct LinkTarget {
  RefType type = RefType::kBlock;
  std::string id;

  bool operator==(const LinkTarget&) const = default;
};

// One embeddable element of a scene with a recognisable link.
struct SceneRef {
  std::string element_id;  // as given, not trimmed
  LinkTarget target;

  bool operator==(const SceneRef&) const = default;
};

inline constexpr db::SqlText kWhiteboardColumns = "id, page_id, scene_json, created_at, updated_at";

// Registers the whiteboard commands.
void register_commands(commands::CommandRegistry& r);

// Recognises an element's link (trimmed of Unicode white space):
// "tavrin://block/" + "((block:ID))", "((ID))" or ID; "tavrin://page/" +
// "((page:ID))" or ID; "((block:ID))"; "((ID))" (no colon in ID) as a block;
// "((page:ID))". White space inside the brackets and around ID is ignored.
// None for anything else.
std::optional<LinkTarget> parse_whiteboard_link(std::string_view link);
// The linked embeddable elements of a scene, in scene order: elements are
// the document itself when it is an array, or its member `elements` when
// that is an array; an element counts when it is an object whose `type` is
// "embeddable" and whose `id` and `link` are strings. None when the text is
// not JSON or has no element list. Linear in the text; nesting inside
// elements is skipped without limit.
std::optional<std::vector<SceneRef>> scene_refs(std::string_view scene);

// Every whiteboard, newest update first, scenes left empty (never loaded).
Result<std::vector<Whiteboard>> list_whiteboards(db::Database& db);
// One whiteboard by id, with its scene ("Query returned no rows" when none
// has it).
Result<Whiteboard> get_whiteboard(db::Database& db, std::string_view id);
Result<std::optional<Whiteboard>> get_whiteboard_by_page_id(db::Database& db, std::string_view page_id);
// The page's whiteboard, created with `id` and the scene "[]" when the page
// has none (an existing one is returned as it is, `id` unused). An unknown
// page fails with the foreign-key error; an id that another page's
// whiteboard holds with "Query returned no rows".
Result<Whiteboard> create_whiteboard(db::Database& db, std::string_view id, std::string_view page_id);
// Stores the scene and, when it is JSON with an element list, replaces the
// whiteboard's references with the scene's links to existing blocks and
// pages; other text is stored and the references stay. All in one
// transaction.
Status save_whiteboard_scene(db::Database& db, std::string_view id, std::string_view scene_json);
// Deletes the whiteboard with its references and files; the page stays.
Status delete_whiteboard(db::Database& db, std::string_view id);

}  // namespace tavrin::whiteboards
