// The annotation operations that more than one door reaches, declared
// once: their argument records, what each door needs to know of them, and
// their bodies (commands/operation.h). The commands, the agent's workspace
// tools and the actions are built from this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/operation.h"
#include "common/record_shape.h"
#include "db/annotations/annotations.h"

namespace tavrin::annotations {

// In the order the command list gives them. create_annotation's tool
// answers with a body of its own (its defaults are the agent's); the tools
// that name the annotation `annotationId` are not built from this table.
std::span<const ops::OperationEntry> operations();

// What create_annotation reads, at the command door and at the tool door.
// The range bounds are read as any 64-bit integer: each door decides how
// one past 32 bits is taken.
struct CreateAnnotationArgs {
  std::string kind;
  std::string block_id;
  std::optional<std::string> parent_id;
  std::string content;
  std::optional<std::string> edit_type;
  std::optional<std::string> original;
  std::optional<std::string> suggested;
  std::optional<int64_t> range_start;
  std::optional<int64_t> range_end;
  std::optional<std::string> author;
  std::optional<std::string> batch_id;
};
const jsonr::RecordShape<CreateAnnotationArgs>& create_annotation_shape();
// The annotation the arguments describe, by `default_author` unless they
// name one; the range bounds are left for the door to set.
NewAnnotation new_annotation(const CreateAnnotationArgs& a, std::string_view default_author);

}  // namespace tavrin::annotations
