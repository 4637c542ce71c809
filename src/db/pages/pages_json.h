// JSON forms of pages: Page {createdAt, icon, id, isJournal, parentId,
// sortOrder, title, updatedAt}, PageSummary the same without createdAt;
// absent parentId and sortOrder are written as null. PageEditorMode is its
// lower-case name.
#pragma once

#include <span>
#include <string_view>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/pages/pages.h"

namespace tavrin::pages {

// The page records: members, keys and rows (kPageColumns,
// kPageSummaryColumns).
const jsonr::RecordShape<Page>& record_shape(const Page*);
const jsonr::RecordShape<PageSummary>& record_shape(const PageSummary*);

void to_json(json& j, PageEditorMode mode);

// "outline", "prose", "mindmap": the names of the modes in their order.
std::span<const std::string_view> variant_names(const PageEditorMode*);
// Exactly "outline", "prose" or "mindmap"; another string fails with the
// reader's unknown-variant error naming the three.
Result<PageEditorMode> parse_page_editor_mode(const json& value);

}  // namespace tavrin::pages
