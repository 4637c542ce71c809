// The annotation operations read as plain arguments, declared once: their
// argument records, what each door needs to know of them, and their bodies
// (commands/operation.h). The commands, the agent's workspace tools and
// the actions are built from this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/operation.h"
#include "common/record_shape.h"
#include "db/annotations/annotations.h"

namespace tavrin::annotations {

// The tools name the annotation `annotationId`. create_annotation's tool
// reads the record below with a body of its own.
std::span<const ops::OperationEntry> operations();

// What create_annotation reads at the command door and at the tool door:
// the new annotation, but for its range bounds and author, which are kept
// as given (a bound as any 64-bit integer) for each door to complete in
// its own way.
struct CreateAnnotationArgs : NewAnnotation {
  std::optional<int64_t> given_range_start;
  std::optional<int64_t> given_range_end;
  std::optional<std::string> given_author;
};
const jsonr::RecordShape<CreateAnnotationArgs>& create_annotation_shape();

}  // namespace tavrin::annotations
