// The reference texts of the commands and the tools, in Markdown.
#include "dispatch/reference.h"

#include <nlohmann/json.hpp>

#include "agent/catalog/tool_catalog.h"
#include "commands/operation.h"
#include "commands/registry.h"

namespace tavrin::dispatch {

namespace {

using jsonr::ArgKind;

// A schema's "type" as text: "string", "string or null".
std::string type_text(const json& schema) {
  auto type = schema.find("type");
  if (type == schema.end()) return "any JSON value";
  if (type->is_string()) {
    if (*type == "array" && schema.contains("items") && schema["items"].value("type", "") == "string") {
      return "array of strings";
    }
    return type->get<std::string>();
  }
  std::string out;
  for (const json& t : *type) {
    if (!out.empty()) out += " or ";
    out += t.is_string() ? t.get<std::string>() : t.dump();
  }
  return out;
}

// Table cells hold no line breaks or bars.
std::string cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return out;
}

std::string values_text(const json& schema) {
  std::string out;
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    for (const json& v : *e) {
      if (!out.empty()) out += ", ";
      out += "`" + (v.is_string() ? v.get<std::string>() : v.dump()) + "`";
    }
  }
  if (auto d = schema.find("default"); d != schema.end()) {
    if (!out.empty()) out += "; ";
    out += "default `" + d->dump() + "`";
  }
  return cell(out);
}

// One row of an argument table.
std::string argument_row(std::string_view key, std::string_view alias, std::string_view type, bool required) {
  std::string name = "`" + std::string(key) + "`";
  if (!alias.empty()) name += " (or `" + std::string(alias) + "`)";
  return "| " + name + " | " + cell(std::string(type)) + " | " + (required ? "required" : "optional") + " |\n";
}

void append_rows(std::string& out, const std::string& rows) {
  if (rows.empty()) {
    out += "No arguments.\n\n";
    return;
  }
  out += "| argument | type | presence |\n|---|---|---|\n" + rows + "\n";
}

void append_operation_arguments(std::string& out, const ops::OperationEntry& op) {
  std::string rows;
  for (const jsonr::internal::MemberDesc& m : op.record().members) {
    if (m.arg_kind == ArgKind::kNone) continue;
    rows += argument_row(std::string(m.in_input ? "input." : "") + m.key, m.alias, type_text(jsonr::member_schema(m)),
                         m.presence == jsonr::Presence::kRequired);
  }
  append_rows(out, rows);
}

void append_listed_arguments(std::string& out, const commands::ArgList& list) {
  std::string rows;
  for (std::string_view spec : list.keys()) {
    const commands::ArgSpec a = commands::parse_arg_spec(spec);
    rows += argument_row(a.key, a.alias, commands::arg_kind_text(a.kind), a.required);
  }
  append_rows(out, rows);
}

}  // namespace

std::string commands_reference(const commands::CommandRegistry& registry) {
  std::string out =
      "# Commands\n\nEach command is called as `POST /api/commands/<name>` with a JSON object of arguments and "
      "answers `{\"data\": ...}` or `{\"error\": \"...\"}`. Written by `build/tavrin-reference` from the "
      "registry: each command's arguments come from its declaration or from the list beside its handler, which "
      "a test checks against the keys the handler reads. An argument with a second spelling is read under that "
      "one where the first gives no value. Read-only: yes means the command writes nothing (no row, stamp, file or "
      "task) on any path; those that reach the database do so on read connections beside writers, except where "
      "said otherwise.\n\n";
  for (std::string_view name : registry.names()) {
    const commands::CommandEntry* e = registry.find(name);
    out += "## `" + std::string(name) + "`\n\n" + e->summary + "\n\n";
    out += std::string("Read-only: ") + (e->read_only ? "yes" : "no");
    if (!e->writer_reason.empty()) out += "; runs on the writing connection: " + e->writer_reason;
    out += ".\n\n";
    if (e->operation != nullptr) {
      append_operation_arguments(out, *e->operation);
    } else {
      append_listed_arguments(out, e->args);
    }
  }
  return out;
}

std::string tools_reference() {
  std::string out =
      "# Agent tools\n\nThe tools the assistant is offered, in the order it receives them. Written by "
      "`build/tavrin-reference` from the tool catalogue.\n\n";
  for (const agent::ToolDefinition& d : agent::agent_tool_table().definitions()) {
    out += "## `" + d.name + "`\n\n";
    out += std::string("Changes data: ") + (d.mutates ? "yes" : "no") + ".\n\n";
    const json& properties = d.parameters.contains("properties") ? d.parameters["properties"] : json::object();
    if (properties.empty()) {
      out += "No arguments.\n\n";
    } else {
      std::vector<std::string> required;
      if (auto r = d.parameters.find("required"); r != d.parameters.end() && r->is_array()) {
        for (const json& k : *r) {
          if (k.is_string()) required.push_back(k.get<std::string>());
        }
      }
      out += "| argument | type | presence | values |\n|---|---|---|---|\n";
      for (const auto& [key, schema] : properties.items()) {
        const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
        out += "| `" + key + "` | " + cell(type_text(schema)) + " | " + (is_required ? "required" : "optional") +
               " | " + values_text(schema) + " |\n";
      }
      out += "\n";
    }
    out += d.description + "\n\n";
  }
  return out;
}

}  // namespace tavrin::dispatch
