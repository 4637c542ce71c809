// The chain template records (members, keys, columns) and their JSON forms.
#include "db/chain_templates/chain_templates_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/chains/branches.h"
#include "db/chains/chains.h"
#include "db/chains/hooks.h"

namespace tavrin::chain_templates {

namespace {

using jsonr::Presence;

// What a stored configuration that does not read stands for.
TemplateConfig empty_config() {
  // Only the version is set, to 1, while normalize_template_config_value supplies 2 for a document
  // without one. The column reader of ChainTemplate hands this out as an ordinary configuration,
  // so its caller gets no error with it.
  TemplateConfig c;
  c.version = 1;
  return c;
}

}  // namespace

// The pointer argument is never read: its type alone picks the overload, so a null pointer will
// do. The shape is built on the first call, inside the initialisation of a function-local static,
// which C++ runs once even when threads race. It is never deleted, so the returned reference stays
// valid during static destruction too. The other record_shape functions here work the same way.
const jsonr::RecordShape<TemplateParameter>& record_shape(const TemplateParameter*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateParameter>("struct TemplateParameter");
    // The order of these calls is part of the format: arrays are read by position and text is
    // written in this order, so `id` is element 0 and `key` element 1. A member inserted in the
    // middle would shift the ones after it. The notes only describe rules; reading checks JSON
    // types, and check_parameters in config.cc enforces key syntax, names, types and options.
    s->field<&TemplateParameter::id>("id", Presence::kRequired)
        .field<&TemplateParameter::key>("key", Presence::kRequired)
        .note(
            "letters, digits and `_`, not starting with a digit, unique; `{{key}}` in the template's texts is "
            "replaced by the chain's value")
        .field<&TemplateParameter::name>("name", Presence::kRequired)
        .note("not blank")
        .field<&TemplateParameter::type>("type", Presence::kRequired)
        .one_of(kParameterTypes)
        .field<&TemplateParameter::required>("required", Presence::kDefault)
        .field<&TemplateParameter::default_value>("defaultValue", Presence::kDefault)
        .note("any value: the parameter's value where a chain gives none")
        .field<&TemplateParameter::options>("options", Presence::kDefault)
        .note("for `select`: its choices, at least one, unique and not blank")
        .field<&TemplateParameter::description>("description", Presence::kDefault);
    return s;
  }();
  return *shape;
}

// Only `key`, `name` and `role` must be present for a node to read. Whether the role and default
// status are known values, and whether keys are unique, is decided later by
// validate_template_config.
const jsonr::RecordShape<TemplateNode>& record_shape(const TemplateNode*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateNode>("struct TemplateNode");
    // The id may be missing here, yet check_template_config_ids refuses a node without one. A
    // document therefore has to pass through normalize_template_config_value first, which copies
    // `key` into the missing id.
    s->field<&TemplateNode::id>("id", Presence::kDefault)
        .note("absent: the node's `key`")
        .field<&TemplateNode::key>("key", Presence::kRequired)
        .note("unique among the nodes; edges name nodes by it")
        .field<&TemplateNode::name>("name", Presence::kRequired)
        .field<&TemplateNode::description>("description", Presence::kDefault)
        .field<&TemplateNode::role>("role", Presence::kRequired)
        .one_of(chains::kNodeRoleSet)
        .field<&TemplateNode::default_status>("defaultStatus", Presence::kDefault)
        .one_of(chains::kNodeStatusSet)
        .field<&TemplateNode::required>("required", Presence::kDefault)
        .field<&TemplateNode::allow_multiple>("allowMultiple", Presence::kDefault)
        .field<&TemplateNode::allowed_supertags>("allowedSupertags", Presence::kDefault)
        .field<&TemplateNode::skippable>("skippable", Presence::kDefault)
        .field<&TemplateNode::is_checkpoint>("isCheckpoint", Presence::kDefault)
        .field<&TemplateNode::is_output>("isOutput", Presence::kDefault)
        .field<&TemplateNode::default_content>("defaultContent", Presence::kDefault)
        .field<&TemplateNode::default_content_type>("defaultContentType", Presence::kDefault)
        .field<&TemplateNode::on_enter_actions>("onEnterActions", Presence::kDefault)
        .described_by(&chains::hook_action_doc)
        .field<&TemplateNode::on_complete_actions>("onCompleteActions", Presence::kDefault)
        .described_by(&chains::hook_action_doc);
    return s;
  }();
  return *shape;
}

// An edge needs only its two ends. A missing type is kept as absent rather than filled in, and
// validate_template_config then treats it as the default type.
const jsonr::RecordShape<TemplateEdge>& record_shape(const TemplateEdge*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateEdge>("struct TemplateEdge");
    // The form in the note is built by normalize_template_config_value, not by reading: an edge
    // from `a` to `b` without a type gets `a->b:next`.
    s->field<&TemplateEdge::id>("id", Presence::kDefault)
        .note("absent: `<from>-><to>:<edgeType>`")
        .field<&TemplateEdge::from>("from", Presence::kRequired)
        .note("a node's `key`")
        .field<&TemplateEdge::to>("to", Presence::kRequired)
        .note("another node's `key`")
        .field<&TemplateEdge::edge_type>("edgeType", Presence::kDefault)
        .one_of(chains::kEdgeTypeSet)
        .note("absent: `next`")
        .field<&TemplateEdge::label>("label", Presence::kDefault)
        .field<&TemplateEdge::condition>("condition", Presence::kDefault)
        .described_by(&chains::chain_condition_doc)
        .note("for a branch: when it is taken")
        .field<&TemplateEdge::priority>("priority", Presence::kDefault)
        .field<&TemplateEdge::is_default>("isDefault", Presence::kDefault)
        .note("taken when no other branch's condition holds");
    return s;
  }();
  return *shape;
}

// The root of the document. Normalising an object adds a missing `version` or `parameters` but not
// missing `nodes` or `edges`, so an object without either list is still refused when it is read
// through this shape.
const jsonr::RecordShape<TemplateConfig>& record_shape(const TemplateConfig*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateConfig>("struct TemplateConfig");
    s->field<&TemplateConfig::version>("version", Presence::kRequired)
        .note("the document's format, stored as given (2 today)")
        .field<&TemplateConfig::parameters>("parameters", Presence::kDefault)
        .field<&TemplateConfig::nodes>("nodes", Presence::kRequired)
        .field<&TemplateConfig::edges>("edges", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Serves both as the JSON form and as the reader of a table row. The configuration is stored as
// text in one column, so it needs a reader of its own, while the other members use the default
// one.
const jsonr::RecordShape<ChainTemplate>& record_shape(const ChainTemplate*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainTemplate>("struct ChainTemplate");
    s->field<&ChainTemplate::id>("id", Presence::kRequired)
        .field<&ChainTemplate::name>("name", Presence::kRequired)
        .field<&ChainTemplate::description>("description", Presence::kRequired)
        .field<&ChainTemplate::config>("config", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, ChainTemplate& t) -> Status {
          // Two failures are treated differently: a column that cannot be read ends the row with
          // an error, while text that does not parse is replaced by empty_config(). One unreadable
          // document thus does not stop its template from being loaded.
          std::string text;
          TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          auto config = parse_template_config_text(text);
          t.config = config.ok() ? std::move(*config) : empty_config();
          return Status();
        })
        .field<&ChainTemplate::created_at>("createdAt", Presence::kRequired)
        .field<&ChainTemplate::updated_at>("updatedAt", Presence::kRequired)
        .columns(kTemplateColumns.view());
    return s;
  }();
  return *shape;
}

// Reads the same kTemplateColumns as ChainTemplate, so both records fit one column list. No column
// holds a node count: the member is bound to `config` by name and computed from the text found
// there.
const jsonr::RecordShape<ChainTemplateSummary>& record_shape(const ChainTemplateSummary*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ChainTemplateSummary>("struct ChainTemplateSummary");
    s->field<&ChainTemplateSummary::id>("id", Presence::kRequired)
        .field<&ChainTemplateSummary::name>("name", Presence::kRequired)
        .field<&ChainTemplateSummary::description>("description", Presence::kRequired)
        .field<&ChainTemplateSummary::node_count>("nodeCount", Presence::kRequired)
        .column("config")
        .column_reader([](const RowReader& row, int i, ChainTemplateSummary& t) -> Status {
          // The whole document is parsed just to count its nodes, and then dropped. A
          // configuration with three nodes gives 3; text that does not parse gives 0, and the
          // template still appears in the list.
          std::string text;
          TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          auto config = parse_template_config_text(text);
          t.node_count = config.ok() ? static_cast<int64_t>(config->nodes.size()) : 0;
          return Status();
        })
        .field<&ChainTemplateSummary::created_at>("createdAt", Presence::kRequired)
        .field<&ChainTemplateSummary::updated_at>("updatedAt", Presence::kRequired)
        .columns(kTemplateColumns.view());
    return s;
  }();
  return *shape;
}

// The members are declared in alphabetical order, so the text form, which follows the declaration,
// has the same key order as the sorted JSON value. Keep a new member in its sorted place to
// preserve that.
const jsonr::RecordShape<RemovedTemplateNode>& record_shape(const RemovedTemplateNode*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<RemovedTemplateNode>("struct RemovedTemplateNode");
    s->field<&RemovedTemplateNode::has_content>("hasContent", Presence::kRequired)
        .field<&RemovedTemplateNode::node_id>("nodeId", Presence::kRequired)
        .field<&RemovedTemplateNode::status>("status", Presence::kRequired)
        .field<&RemovedTemplateNode::template_node_id>("templateNodeId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Declared alphabetically like RemovedTemplateNode, whose records it carries in `removedNodes`.
// `fromVersionId` is the one member marked optional; the others are required.
const jsonr::RecordShape<TemplateUpgradePreview>& record_shape(const TemplateUpgradePreview*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateUpgradePreview>("struct TemplateUpgradePreview");
    s->field<&TemplateUpgradePreview::added_nodes>("addedNodes", Presence::kRequired)
        .field<&TemplateUpgradePreview::chain_id>("chainId", Presence::kRequired)
        .field<&TemplateUpgradePreview::from_version_id>("fromVersionId", Presence::kOptional)
        .field<&TemplateUpgradePreview::manual_nodes_preserved>("manualNodesPreserved", Presence::kRequired)
        .field<&TemplateUpgradePreview::preserved_node_count>("preservedNodeCount", Presence::kRequired)
        .field<&TemplateUpgradePreview::removed_content_policy>("removedContentPolicy", Presence::kRequired)
        .field<&TemplateUpgradePreview::removed_nodes>("removedNodes", Presence::kRequired)
        .field<&TemplateUpgradePreview::template_id>("templateId", Presence::kRequired)
        .field<&TemplateUpgradePreview::to_version>("toVersion", Presence::kRequired)
        .field<&TemplateUpgradePreview::to_version_id>("toVersionId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The null pointer is cast only to name the overload and is never dereferenced. Success means that
// the members have the right JSON types; keys, roles and edge ends still need
// validate_template_config.
Result<TemplateConfig> parse_template_config(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const TemplateConfig*>(nullptr)), value);
}

// Used by the column readers above for stored text, where a failure becomes an empty configuration
// or a zero count. Other callers get the error itself.
Result<TemplateConfig> parse_template_config_text(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const TemplateConfig*>(nullptr)), text);
}

// Passing the address of `config` selects the TemplateConfig shape by type; the data is read
// through to_value. Use this form where sorted keys matter, and template_config_text where record
// order does.
json template_config_value(const TemplateConfig& config) {
  return record_shape(&config).to_value(config);
}

std::string template_config_text(const TemplateConfig& config) {
  return record_shape(&config).text(config);
}

}  // namespace tavrin::chain_templates
