// The annotation operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies.
#include "db/annotations/annotations_ops.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"

namespace tavrin::annotations {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// The entity that the status, content and delete actions below report as touched; one constant
// keeps the three entries the same.
constexpr std::string_view kAnnotationsTable = "annotations";

// ---- create ----

// A range bound must fit 32 bits: a wrapped value would point elsewhere in
// the text.
Result<std::optional<int32_t>> range_bound(const std::optional<int64_t>& v, std::string_view key) {
  // An absent bound stays absent and does not become 0, which would be a real position.
  if (!v) return std::optional<int32_t>();
  // The comparison is made on the 64-bit value before it is narrowed. 2147483647 passes and
  // 2147483648 fails, where a cast would have made it -2147483648.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return Status::invalid_argument(std::string(key) + " is out of the 32-bit range");
  }
  return std::optional<int32_t>(static_cast<int32_t>(*v));
}

// The command's annotation is by "me" unless it says otherwise.
Result<Annotation> create_body(db::Database& db, const CreateAnnotationArgs& a) {
  // This copies only the NewAnnotation part of the arguments. The three given_ members stay behind
  // in `a`, which is why the range bounds and the author are completed one by one below.
  NewAnnotation n = a;
  // Both bounds are checked before create_annotation runs, so a bad one fails without writing
  // anything. If both are out of range, the message names rangeStart.
  TAVRIN_ASSIGN_OR_RETURN(n.range_start, range_bound(a.given_range_start, "rangeStart"));
  TAVRIN_ASSIGN_OR_RETURN(n.range_end, range_bound(a.given_range_end, "rangeEnd"));
  n.author = a.given_author.value_or("me");
  return create_annotation(db, n);
}

// ---- status, content and deletion ----

struct StatusArgs {
  std::string id;
  std::string status;
};

// Like the other shape functions here, it builds the record once on first use and never frees it,
// so the table can hold the function itself and callers can keep the reference.
const RecordShape<StatusArgs>& status_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<StatusArgs>("struct UpdateAnnotationStatusArgs");
    // The annotation has two keys: `id` in the record itself and `annotationId` for the tools. The
    // schema leaves "accepted" out of the statuses, because accepting also changes the block's
    // text and goes through accept_annotation instead.
    s->field<&StatusArgs::id>("id", Presence::kRequired)
        .tool_key("annotationId")
        .field<&StatusArgs::status>("status", Presence::kRequired)
        .schema(R"({"type":"string","enum":["open","resolved","pending","rejected"]})");
    return s;
  }();
  return *s;
}

// The status is handed on as it came; this body makes no check of its own. reject_body reaches the
// same function with a fixed status.
Result<Annotation> status_body(db::Database& db, const StatusArgs& a) {
  return update_annotation_status(db, a.id, a.status);
}

struct ContentArgs {
  std::string id;
  std::string content;
};

const RecordShape<ContentArgs>& content_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ContentArgs>("struct UpdateAnnotationContentArgs");
    // There is no separate tool key because the entry for this operation carries no tool facts,
    // only those of the command and the action.
    s->field<&ContentArgs::id>("id", Presence::kRequired).field<&ContentArgs::content>("content", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<Annotation> content_body(db::Database& db, const ContentArgs& a) {
  return update_annotation_content(db, a.id, a.content);
}

struct AnnotationIdArgs {
  std::string id;
};

// Only delete_annotation reads this record. It stays apart from ReviewArgs because its plain key
// is `id`, while the review operations use `annotationId` everywhere.
const RecordShape<AnnotationIdArgs>& annotation_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AnnotationIdArgs>("struct AnnotationIdArgs");
    s->field<&AnnotationIdArgs::id>("id", Presence::kRequired).tool_key("annotationId");
    return s;
  }();
  return *s;
}

// Deletion gives back only a status and no record, so a caller that needs the old annotation has
// to read it first.
Status delete_body(db::Database& db, const AnnotationIdArgs& a) {
  return delete_annotation(db, a.id);
}

// ---- review of suggestions ----

struct ReviewArgs {
  std::string annotation_id;
};

const RecordShape<ReviewArgs>& review_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ReviewArgs>("struct AnnotationReviewArgs");
    // The key is already the one the tools use, so it needs no tool_key. Accept and reject share
    // this record.
    s->field<&ReviewArgs::annotation_id>("annotationId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// The result holds both the annotation and the block, since accepting changes both.
Result<AcceptedSuggestion> accept_body(db::Database& db, const ReviewArgs& a) {
  return accept_annotation(db, a.annotation_id);
}

// Rejecting leaves the block's text alone, so it is a plain status update with the status fixed to
// "rejected".
Result<Annotation> reject_body(db::Database& db, const ReviewArgs& a) {
  return update_annotation_status(db, a.annotation_id, "rejected");
}

// `declare` pairs a shape function with a body that takes the record, while `call_with` names the
// arguments of an existing function directly. The facts present in an entry differ by operation:
// update_annotation_content has action facts but no tool facts, and accept_annotation is called
// accept_suggestion as a tool. reject_annotation has no tool facts; the description of
// update_annotation_status sends a tool that rejects there. A renamed argument key has to be
// changed in the preview keys of create_annotation as well.
constexpr ops::OperationEntry kOperations[] = {
    // The tool's author defaults to the agent and its range bounds keep
    // their low 32 bits: it keeps a body of its own over this record.
    declare<&create_annotation_shape, &create_body>({
        .name = "create_annotation",
        .summary = "Add a comment or a suggested edit to a block.",
        .tool_description = "Create a comment or suggestion on an existing block. Comments start open. Suggestions "
                            "start pending and should include editType plus original/suggested text that matches "
                            "the current block; read the full block first. Range offsets must satisfy rangeStart "
                            "<= rangeEnd. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "annotations_review sources_assets",
        .preview = {.kind = "create",
                    .entity = "annotation",
                    .keys = "kind,blockId,parentId,content,editType,original,suggested,rangeStart,rangeEnd,author,batchId"},
    }),
    declare<&status_shape, &status_body>({
        .name = "update_annotation_status",
        .summary = "Set an annotation's status.",
        .tool_description = "Update an annotation status without applying suggestion text. Use resolved/open for "
                            "comments and rejected/pending for suggestion review; use accept_suggestion, not this "
                            "tool, to accept and apply a suggestion. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "annotations_review",
        .preview = {.kind = "update_annotation_status"},
        .action_id = "annotations.updateStatus",
        .action_title = "更新批注状态",
        .action_description = "Update annotation status.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kAnnotationsTable,
    }),
    declare<&content_shape, &content_body>({
        .name = "update_annotation_content",
        .summary = "Set an annotation's text.",
        .action_id = "annotations.updateContent",
        .action_title = "更新批注内容",
        .action_description = "Update annotation content.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kAnnotationsTable,
    }),
    // The tool answers that the annotation went: it keeps a body of its
    // own over this record.
    declare<&annotation_id_shape, &delete_body>({
        .name = "delete_annotation",
        .summary = "Delete an annotation with its replies.",
        .tool_description = "Permanently delete an annotation record. This does not revert content previously "
                            "applied by accept_suggestion. Read the annotation first when identity is uncertain. "
                            "Requires user confirmation.",
        .mutates = true,
        .tool_groups = "annotations_review",
        .preview = {.kind = "delete_annotation"},
        .action_id = "annotations.delete",
        .action_title = "删除批注",
        .action_description = "Delete an annotation.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kAnnotationsTable,
        .entity_key = "id",
    }),
    ops::call_with<&delete_orphan_annotations>({
        .name = "delete_orphan_annotations",
        .summary = "Delete the annotations whose block no longer exists; their number.",
    }),
    declare<&review_shape, &accept_body>({
        .name = "accept_annotation",
        .summary = "Apply a pending suggestion to its block's text and mark it accepted.",
        .tool_description = "Accept a pending suggestion and apply it to the target block through the full "
                            "block-content update business path, including annotation status update, link/backlink "
                            "rebuilding, and related content side effects. Only pending suggestion annotations are "
                            "accepted. Read the annotation and current full block first. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_name = "accept_suggestion",
        .tool_groups = "annotations_review",
        .preview = {.kind = "accept_suggestion"},
    }),
    declare<&review_shape, &reject_body>({
        .name = "reject_annotation",
        .summary = "Mark an annotation rejected.",
    }),
    ops::call_with<&get_annotations_for_block, "blockId">({
        .name = "get_annotations_for_block",
        .summary = "A block's annotations, oldest first.",
        .read_only = true,
    }),
};

}  // namespace

// This shape is outside the unnamed namespace because the header offers it to the tool, which
// reads the same record with its own body.
const RecordShape<CreateAnnotationArgs>& create_annotation_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateAnnotationArgs>("struct CreateAnnotationArgs");
    // Most fields fill the inherited NewAnnotation members directly. rangeStart, rangeEnd and
    // author go to the given_ members instead, so the inherited range_start, range_end and author
    // are not set by reading the record: every body over it has to complete them. Keeping the
    // bounds in 64 bits lets range_bound see the number as it was sent. parentId is the only field
    // marked empty_is_value, and its schema also admits null.
    s->field<&CreateAnnotationArgs::kind>("kind", Presence::kRequired)
        .schema(R"({"type":"string","enum":["comment","suggestion"]})")
        .field<&CreateAnnotationArgs::block_id>("blockId", Presence::kRequired)
        .field<&CreateAnnotationArgs::parent_id>("parentId", Presence::kOptional)
        .empty_is_value()
        .schema(R"({"type":["string","null"]})")
        .field<&CreateAnnotationArgs::content>("content", Presence::kRequired)
        .field<&CreateAnnotationArgs::edit_type>("editType", Presence::kOptional)
        .schema(R"({"type":"string","enum":["replace","insert","delete"]})")
        .field<&CreateAnnotationArgs::original>("original", Presence::kOptional)
        .field<&CreateAnnotationArgs::suggested>("suggested", Presence::kOptional)
        .field<&CreateAnnotationArgs::given_range_start>("rangeStart", Presence::kOptional)
        .schema(R"({"type":"integer","minimum":0})")
        .field<&CreateAnnotationArgs::given_range_end>("rangeEnd", Presence::kOptional)
        .schema(R"({"type":"integer","minimum":0})")
        .field<&CreateAnnotationArgs::given_author>("author", Presence::kOptional)
        .field<&CreateAnnotationArgs::batch_id>("batchId", Presence::kOptional);
    return s;
  }();
  return *s;
}

// The span points into a constant array with static lifetime, so it can be kept for as long as the
// program runs. register_commands adds these entries before its own table.
std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::annotations
