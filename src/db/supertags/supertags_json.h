// JSON forms of the supertag records.
//
// As JSON values (command replies) the writers sort the keys:
//  - Supertag: color, config (a string holding the stored JSON text),
//    createdAt, description, icon, id, name, parentId (null for a root),
//    pinned;
//  - SupertagWithFields: those nine keys plus fields (FieldDefinition
//    objects);
//  - FieldDefinition: config (a JSON value), fieldType, id, name, position,
//    supertagId;
//  - SupertagDeletionPreview: childCount, childPromoteNameConflicts,
//    fieldCount, fieldValueCount, id, inlineAnchorCount, instanceCount,
//    name, savedViewCount.
// As text (tool outputs) the same members come in record order. The shapes
// also read the records from a keyed object or a positional array, and
// Supertag and FieldDefinition from their rows (kSupertagColumns,
// kFieldDefinitionColumns; a config text that does not parse reads as {}).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "db/supertags/supertags.h"

namespace tavrin::supertags {

const jsonr::RecordShape<Supertag>& record_shape(const Supertag*);
const jsonr::RecordShape<FieldDefinition>& record_shape(const FieldDefinition*);
const jsonr::RecordShape<SupertagWithFields>& record_shape(const SupertagWithFields*);
const jsonr::RecordShape<SupertagDeletionPreview>& record_shape(const SupertagDeletionPreview*);

// The nine members of the supertag as JSON text in record order.
void write_supertag_json(const Supertag& s, std::string& out);
// Exactly json(list_supertags(db)).dump() (sorted keys, compact), read and
// written in one pass: the field definitions go from their rows straight to
// text, each written once and its text repeated for every supertag that
// inherits it (supertags.cc).
Result<std::string> read_supertag_listing_text(db::Database& db);

// A stored configuration text as JSON; none when it does not parse (also
// with anything but white space after the value, or nested too deep).
std::optional<json> parse_config_text(std::string_view text);

}  // namespace tavrin::supertags
