// JSON forms of the prose layout and editor mode: PageProseLayoutItem
// {blockId, createdAt, id, joinBefore, pageId, updatedAt} and
// PageEditorViewConfig {createdAt, id, mode, pageId, updatedAt}; a join and
// a mode are their names ("space", "newline", "paragraph"; "outline",
// "prose", "mindmap").
#pragma once

#include <span>
#include <string_view>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/page_layouts/page_layouts.h"

namespace tavrin::page_layouts {

// The records: members, keys and rows (kProseLayoutItemColumns,
// kEditorViewConfigColumns); unknown stored names read as the defaults.
const jsonr::RecordShape<PageProseLayoutItem>& record_shape(const PageProseLayoutItem*);
const jsonr::RecordShape<PageEditorViewConfig>& record_shape(const PageEditorViewConfig*);

// The join names in their order.
std::span<const std::string_view> variant_names(const JoinBefore*);

void to_json(json& j, JoinBefore join);

// A join given as a JSON value: exactly one of the names (or the one-member
// object {"<name>": null}); another string fails with "unknown variant `x`,
// expected one of `space`, `newline`, `paragraph`", another type with
// "invalid type: <found>, expected string or map".
Result<JoinBefore> read_join_before(const json& value);

}  // namespace tavrin::page_layouts
