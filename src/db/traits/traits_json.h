// JSON forms of the trait records.
//
// As JSON values (command replies) the writers sort the keys:
//  - Trait: builtIn, config (a JSON value), description, fields, id, name,
//    version;
//  - TraitFieldDefinition: config, fieldType, id, name, namespace,
//    position, traitId;
//  - TraitFieldOverride (as stored in an attachment): config, fieldType,
//    name, namespace, null for an absent optional one;
//  - TraitRemovalImpact: materializedFieldIds, storedValueCount,
//    supertagId, traitId, workflowEventCount.
// TraitFieldInput and TraitFieldOverride are read from a keyed object or an
// array of the four members namespace, name, fieldType, config.
// TraitFieldDefinition and Trait also read their rows (kTraitFieldColumns,
// kTraitColumns; a config text that does not parse reads as null).
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/sql_text.h"
#include "db/traits/traits.h"

namespace tavrin::traits {

inline constexpr db::SqlText kTraitColumns = "id, name, description, version, config, built_in";
inline constexpr db::SqlText kTraitFieldColumns = "id, trait_id, namespace, name, field_type, config, position";

const jsonr::RecordShape<Trait>& record_shape(const Trait*);
const jsonr::RecordShape<TraitFieldDefinition>& record_shape(const TraitFieldDefinition*);
const jsonr::RecordShape<TraitFieldInput>& record_shape(const TraitFieldInput*);
const jsonr::RecordShape<TraitFieldOverride>& record_shape(const TraitFieldOverride*);
const jsonr::RecordShape<TraitRemovalImpact>& record_shape(const TraitRemovalImpact*);

}  // namespace tavrin::traits
