// The reference texts of the commands and the tools, in Markdown.
#include "dispatch/reference.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/catalog/tool_catalog.h"
#include "commands/operation.h"
#include "commands/registry.h"

namespace tavrin::dispatch {

namespace {

using jsonr::ArgDoc;
using jsonr::ArgKind;
using jsonr::ArgNote;
using jsonr::ValueSet;

// Whether a schema's "type" is `type` alone.
bool has_type(const json& schema, std::string_view type) {
  auto t = schema.find("type");
  return t != schema.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

// A schema's "type" as text: "string", "string or null".
std::string type_text(const json& schema) {
  auto type = schema.find("type");
  if (type == schema.end()) return "any JSON value";
  if (type->is_string()) {
    if (*type == "array" && schema.contains("items")) {
      const json& items = schema["items"];
      if (has_type(items, "string")) return "array of strings";
      if (has_type(items, "object") || items.contains("properties") || items.contains("$ref"))
        return "array of objects";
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
std::string cell(std::string_view text) {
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

std::string code(std::string_view text) {
  return "`" + std::string(text) + "`";
}

std::string joined(std::span<const std::string_view> values, std::string_view last = ", ") {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += i + 1 == values.size() ? last : std::string_view(", ");
    out += code(values[i]);
  }
  return out;
}

// A set with more values than this is named, with a link to its entry in
// the list of sets, rather than spelled out in the row.
constexpr size_t kInlineValues = 16;

std::string anchor(std::string_view what) {
  std::string out;
  for (char c : what) out += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string values_text(const ValueSet& set) {
  std::string out;
  if (set.size() > kInlineValues && !set.what.empty()) {
    out = "one of the " + std::to_string(set.size()) + " values of [" + std::string(set.what) + "](#" +
          anchor(set.what) + ")";
  } else if (set.otherwise.empty()) {
    out = set.size() == 1 ? "only " + code(set[0]) : "one of " + joined(set.values);
  } else {
    out = joined(set.values, " or ");
  }
  if (!set.otherwise.empty()) out += "; any other text: " + std::string(set.otherwise);
  return out;
}

// What the reference says of one node besides its type and presence.
std::string what_to_write(const ArgDoc& d, const std::map<std::string, std::string>& seen) {
  std::string out;
  if (!d.values.empty()) out = values_text(d.values);
  if (!d.note.empty()) out += (out.empty() ? "" : "; ") + d.note;
  if (!d.fallback.empty()) out += (out.empty() ? "default " : "; default ") + code(d.fallback);
  if (d.repeats) {
    auto it = seen.find(d.origin);
    if (it != seen.end()) out += std::string(out.empty() ? "" : "; ") + "nested: the members of " + code(it->second);
  }
  return cell(out);
}

// The named sets the tables use, with where each is taken.
struct SetUse {
  ValueSet set;
  std::vector<std::string> users;
};
using SetIndex = std::map<std::string, SetUse, std::less<>>;

// Writes the rows of one table: each node, then its members (a list's
// items' members after "[]"), then the members its variants bring, merged
// by key with the values that bring them.
class TableWriter {
 public:
  TableWriter(std::string owner, SetIndex* index, std::vector<std::string>* faults)
      : owner_(std::move(owner)), index_(index), faults_(faults) {}

  // The presence words of the table: "required"/"optional" for arguments,
  // "always"/"optional" for an answer's members.
  void presence_words(std::string_view given, std::string_view maybe) {
    given_ = given;
    maybe_ = maybe;
  }

  void node(const ArgDoc& d, const std::string& path, const std::string& presence) {
    std::string name = code(path);
    if (!d.alias.empty()) name += " (or " + code(d.alias) + ")";
    if (!d.repeats && !d.origin.empty() && !seen_.contains(d.origin)) {
      seen_[d.origin] = d.type.starts_with("array") ? path + "[]" : path;
    }
    rows_ += "| " + name + " | " + cell(d.type) + " | " + presence + " | " + what_to_write(d, seen_) + " |\n";
    note_values(d, path);
    if (faults_ != nullptr) {
      if (d.type.empty()) faults_->push_back(owner_ + ": " + path + " has no type");
      if (d.holds_members() && !d.described()) {
        faults_->push_back(owner_ + ": " + path + " (" + d.type + ") has no members or note");
      }
    }
    if (d.repeats) return;
    const std::string base = path + (d.type.starts_with("array") ? "[]." : ".");
    for (const ArgDoc& m : d.members) node(m, base + m.key, m.required ? given_ : maybe_);
    variants(d, base);
    if (auto it = seen_.find(d.origin); it != seen_.end() && it->second.starts_with(path) &&
                                        (it->second.size() == path.size() || it->second == path + "[]")) {
      seen_.erase(it);
    }
  }

  std::string take() { return std::move(rows_); }

 private:
  void note_values(const ArgDoc& d, const std::string& path) {
    if (d.values.empty() || d.values.what.empty() || index_ == nullptr) return;
    SetUse& use = (*index_)[std::string(d.values.what)];
    if (use.set.empty()) use.set = d.values;
    if (faults_ != nullptr && (use.set.values.data() != d.values.values.data() || use.set.size() != d.values.size())) {
      faults_->push_back(owner_ + ": two sets are named " + std::string(d.values.what));
    }
    std::string user = owner_ + " " + code(path);
    if (use.users.empty() || use.users.back() != user) use.users.push_back(std::move(user));
  }

  void variants(const ArgDoc& d, const std::string& base) {
    struct Merged {
      const ArgDoc* first = nullptr;
      std::vector<std::string> required, optional;
      std::vector<std::pair<std::string, std::vector<std::string>>> notes;  // note -> the values it is said for
    };
    std::vector<std::string> order;
    std::map<std::string, Merged> merged;
    for (const jsonr::ArgVariant& v : d.variants) {
      for (const ArgDoc& m : v.members) {
        // One member under one key, unless its type or texts differ: then
        // a row of its own.
        std::string id = m.key + "\n" + m.type + "\n" + std::string(m.values.what) + "\n" +
                         std::to_string(reinterpret_cast<uintptr_t>(m.values.values.data())) + "\n" + m.choice;
        for (const ArgDoc& inner : m.members) id += "\n" + inner.key;
        auto [it, fresh] = merged.try_emplace(id);
        if (fresh) {
          it->second.first = &m;
          order.push_back(id);
        }
        auto& into = m.required ? it->second.required : it->second.optional;
        into.insert(into.end(), v.when.begin(), v.when.end());
        auto& notes = it->second.notes;
        auto said = std::find_if(notes.begin(), notes.end(), [&](const auto& n) { return n.first == m.note; });
        if (said == notes.end()) said = notes.insert(notes.end(), {m.note, {}});
        said->second.insert(said->second.end(), v.when.begin(), v.when.end());
      }
    }
    for (const std::string& id : order) {
      const Merged& m = merged[id];
      const std::string& key = m.first->key;
      std::string presence;
      auto with = [&](std::string_view what, const std::vector<std::string>& when) {
        if (when.empty()) return;
        if (!presence.empty()) presence += "; ";
        std::vector<std::string_view> names(when.begin(), when.end());
        presence += std::string(what) + " with " + code(d.choice) + " " + joined(names);
      };
      with(given_, m.required);
      with(maybe_, m.optional);
      ArgDoc shown = *m.first;
      if (m.notes.size() > 1) {
        // Said differently for different values: each with the values it
        // is said for.
        shown.note.clear();
        for (const auto& [note, when] : m.notes) {
          if (note.empty()) continue;
          std::vector<std::string_view> names(when.begin(), when.end());
          shown.note += (shown.note.empty() ? "" : "; ") + joined(names) + ": " + note;
        }
      }
      node(shown, base + key, presence);
    }
  }

  std::string owner_;
  std::string given_ = "required", maybe_ = "optional";
  SetIndex* index_;
  std::vector<std::string>* faults_;
  std::map<std::string, std::string> seen_;  // a shape's origin -> the path it is first written at
  std::string rows_;
};

std::string table(std::string_view first_column, const std::string& rows) {
  return "| " + std::string(first_column) + " | type | presence | what to write |\n|---|---|---|---|\n" + rows + "\n";
}

// The argument's type where its declaration names one: the schema's for a
// plain value, the record's or the describing function's otherwise.
std::string operation_type(const jsonr::internal::MemberDesc& m, const ArgDoc& d) {
  if (!m.schema.empty()) return type_text(json::parse(m.schema));
  if (m.arg_kind == ArgKind::kValue || m.arg_kind == ArgKind::kRecord) return d.type;
  return type_text(jsonr::member_schema(m));
}

// The arguments of a declared operation: its record's members, read from
// `input` where so marked.
std::vector<ArgDoc> operation_arguments(const ops::OperationEntry& op) {
  std::vector<ArgDoc> out;
  // The record's own description gives each member's default beside it.
  ArgDoc record = jsonr::record_doc(op.record());
  for (size_t i = 0; i < op.record().members.size(); ++i) {
    const jsonr::internal::MemberDesc& m = op.record().members[i];
    if (m.arg_kind == ArgKind::kNone) continue;
    ArgDoc d = std::move(record.members[i]);
    d.type = operation_type(m, d);
    if (!m.schema.empty()) {
      // The values and default the tool's schema offers, where the
      // declaration names no set the reader holds the member to.
      const json schema = json::parse(m.schema);
      if (auto e = schema.find("enum"); e != schema.end() && d.values.empty()) {
        std::vector<std::string> names;
        for (const json& v : *e) names.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        std::vector<std::string_view> views(names.begin(), names.end());
        const std::string offered = joined(views, " or ") + " by convention; another text is stored as given";
        d.note = d.note.empty() ? offered : offered + "; " + d.note;
      }
      if (auto f = schema.find("default"); f != schema.end() && d.fallback.empty()) d.fallback = f->dump();
    }
    if (m.in_input) d.key = "input." + d.key;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ArgDoc> listed_arguments(const commands::ArgList& list) {
  std::vector<ArgDoc> out;
  for (std::string_view spec : list.keys()) {
    const commands::ArgSpec a = commands::parse_arg_spec(spec);
    out.push_back(ArgDoc{.key = std::string(a.key),
                         .alias = std::string(a.alias),
                         .type = std::string(commands::arg_kind_text(a.kind)),
                         .required = a.required});
  }
  return out;
}

void apply_notes(std::vector<ArgDoc>& args, std::span<const ArgNote> notes, std::string_view owner,
                 std::vector<std::string>* faults) {
  for (const ArgNote& n : notes) {
    if (!jsonr::apply_note(args, n) && faults != nullptr) {
      faults->push_back(std::string(owner) + ": a note names " + std::string(n.key) + ", which it has not");
    }
  }
}

std::string argument_table(const std::vector<ArgDoc>& args, TableWriter& writer) {
  if (args.empty()) return "No arguments.\n\n";
  for (const ArgDoc& d : args) {
    // A key read from the nested object `input` keeps its dotted name.
    writer.node(d, d.key, d.required ? "required" : "optional");
  }
  return table("argument", writer.take());
}

// The members of a command's answer, where a client follows them.
std::string reply_table(const ArgDoc& reply, TableWriter& writer) {
  std::string out = "The answer";
  out += reply.note.empty() ? std::string(":") : ": " + reply.note + ".";
  out += "\n\n";
  writer.presence_words("always", "optional");
  for (const ArgDoc& m : reply.members) writer.node(m, m.key, m.required ? "always" : "optional");
  writer.presence_words("required", "optional");
  return out + table("member", writer.take());
}

// The list of named sets at the end of a reference.
std::string sets_text(const SetIndex& index) {
  std::string out =
      "# Closed sets\n\nEach fixed list of texts that a reader or check holds an argument to, and the arguments "
      "that take it (a set with another text taken as well says what becomes of it).\n\n";
  for (const auto& [what, use] : index) {
    out += "## " + what + "\n\n" + joined(use.set.values) + ".\n\n";
    if (!use.set.otherwise.empty()) out += "Any other text: " + std::string(use.set.otherwise) + ".\n\n";
    out += "Taken by:";
    for (size_t i = 0; i < use.users.size(); ++i) out += (i == 0 ? " " : ", ") + use.users[i];
    out += ".\n\n";
  }
  return out;
}

// A member held to a set whose schema offers the model other values.
void check_schema_values(const ops::OperationEntry& op, std::string_view owner, std::vector<std::string>* faults) {
  if (faults == nullptr) return;
  for (const jsonr::internal::MemberDesc& m : op.record().members) {
    if (m.schema.empty() || m.values.empty()) continue;
    const json schema = json::parse(m.schema);
    auto e = schema.find("enum");
    if (e == schema.end()) continue;
    std::set<std::string> offered, held(m.values.begin(), m.values.end());
    for (const json& v : *e) offered.insert(v.is_string() ? v.get<std::string>() : v.dump());
    if (offered != held) {
      faults->push_back(std::string(owner) + ": " + m.key + "'s schema offers other values than " +
                        std::string(m.values.what) + " holds");
    }
  }
}

std::string commands_text(const commands::CommandRegistry& registry, std::vector<std::string>* faults) {
  std::string out =
      "# Commands\n\nEach command is called as `POST /api/commands/<name>` with a JSON object of arguments and "
      "answers `{\"data\": ...}` or `{\"error\": \"...\"}`. Written by `build/tavrin-reference` from the "
      "registry: each command's arguments come from its declaration or from the list beside its handler, which "
      "a test checks against the keys the handler reads. An argument with a second spelling is read under that "
      "one where the first gives no value. Read-only: yes means the command writes nothing (no row, stamp, file or "
      "task) on any path; those that reach the database do so on read connections beside writers, except where "
      "said otherwise.\n\n"
      "The members of an object argument follow it, as `scope.kind`; those of each item of an array as "
      "`updates[].blockId`; a member is required only when the object that holds it is given. Where some members "
      "come only with one value of another (a `type` or `kind`), the presence names those values. The last column "
      "gives the texts a closed set takes and what to write where a type alone does not say; the sets themselves, "
      "with every argument that takes them, are listed under [Closed sets](#closed-sets) at the end.\n\n";
  SetIndex index;
  for (std::string_view name : registry.names()) {
    const commands::CommandEntry* e = registry.find(name);
    out += "## `" + std::string(name) + "`\n\n" + e->summary + "\n\n";
    out += std::string("Read-only: ") + (e->read_only ? "yes" : "no");
    if (!e->writer_reason.empty()) out += "; runs on the writing connection: " + e->writer_reason;
    out += ".\n\n";
    std::vector<ArgDoc> args;
    std::span<const ArgNote> notes = e->notes;
    jsonr::ArgDoc (*reply)() = e->reply;
    if (e->operation != nullptr) {
      args = operation_arguments(*e->operation);
      check_schema_values(*e->operation, name, faults);
      notes = e->operation->facts.notes;
      reply = e->operation->facts.reply;
    } else {
      args = listed_arguments(e->args);
    }
    apply_notes(args, notes, name, faults);
    TableWriter writer(code(name), &index, faults);
    out += argument_table(args, writer);
    if (reply != nullptr) out += reply_table(reply(), writer);
  }
  out += sets_text(index);
  return out;
}

// The enum and default of a schema node, as the tools' values column shows
// them.
std::string schema_values(const json& schema) {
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
  return out;
}

// A node of a tool's schema: its type, enum and default, and its members
// (an object's properties, an array's items' properties), a reference
// into the schema's $defs followed once per path. An object the schema
// gives no members takes its description as its note.
class SchemaReader {
 public:
  explicit SchemaReader(const json& root) : defs_(root.contains("$defs") ? root["$defs"] : json::object()) {}

  ArgDoc node(const std::string& key, const json& schema, bool required) {
    ArgDoc d;
    d.key = key;
    d.required = required;
    const json* s = resolve(schema, d);
    if (d.repeats) return d;
    d.type = type_text(*s);
    d.note = schema_values(*s);
    if (has_type(*s, "array") && s->contains("items")) {
      ArgDoc items;
      const json* item = resolve((*s)["items"], items);
      if (items.repeats) {
        d.origin = items.origin;
        d.repeats = true;
        return d;
      }
      if (!items.origin.empty()) d.origin = items.origin;
      add_members(d, *item);
      if (!items.origin.empty()) path_.pop_back();
    } else {
      add_members(d, *s);
    }
    if (s != &schema) path_.pop_back();
    if (d.members.empty() && d.holds_members() && s->contains("description") && d.note.empty()) {
      d.note = (*s)["description"].get<std::string>();
    }
    return d;
  }

 private:
  // The schema a $ref names (the node's origin), entered on the path; the
  // node itself when it refers to nothing. A reference already on the path
  // marks the node as repeating it.
  const json* resolve(const json& schema, ArgDoc& d) {
    auto ref = schema.find("$ref");
    if (ref == schema.end() || !ref->is_string()) return &schema;
    const std::string name = ref->get<std::string>().substr(std::string_view("#/$defs/").size());
    d.origin = "$defs/" + name;
    if (std::find(path_.begin(), path_.end(), name) != path_.end() || !defs_.contains(name)) {
      d.repeats = true;
      d.type = "object";
      return &schema;
    }
    path_.push_back(name);
    return &defs_[name];
  }

  void add_members(ArgDoc& d, const json& object) {
    if (auto one_of = object.find("oneOf"); one_of != object.end() && one_of->is_array()) {
      add_variants(d, *one_of);
      return;
    }
    auto props = object.find("properties");
    if (props == object.end() || !props->is_object()) return;
    std::set<std::string> required;
    if (auto r = object.find("required"); r != object.end() && r->is_array()) {
      for (const json& k : *r) {
        if (k.is_string()) required.insert(k.get<std::string>());
      }
    }
    for (const auto& [key, member] : props->items()) d.members.push_back(node(key, member, required.contains(key)));
  }

  // Alternatives told apart by one member that each gives a single value
  // ("type": {"enum": ["insert"]}): that member, then what each brings.
  void add_variants(ArgDoc& d, const json& alternatives) {
    std::string choice;
    for (const json& alt : alternatives) {
      const json props = alt.value("properties", json::object());
      for (const auto& [key, member] : props.items()) {
        if (member.contains("enum") && member["enum"].size() == 1 && choice.empty()) choice = key;
      }
    }
    if (choice.empty()) return;
    ArgDoc chooser{.key = choice, .type = "string", .required = true};
    for (const json& alt : alternatives) {
      ArgDoc each;
      add_members(each, alt);
      jsonr::ArgVariant v;
      const json props = alt.value("properties", json::object());
      const json given = props.contains(choice) ? props[choice].value("enum", json::array()) : json::array();
      for (const json& w : given) {
        if (w.is_string()) v.when.push_back(w.get<std::string>());
      }
      for (ArgDoc& m : each.members) {
        if (m.key != choice) v.members.push_back(std::move(m));
      }
      for (const std::string& w : v.when) chooser.note += (chooser.note.empty() ? "one of " : ", ") + code(w);
      d.variants.push_back(std::move(v));
    }
    d.choice = choice;
    d.members.push_back(std::move(chooser));
  }

  json defs_;
  std::vector<std::string> path_;
};

// What the declaration says of an object the schema leaves bare, at any
// depth: its members, variants and values, the schema's own note kept first.
void fill_bare(ArgDoc& shown, const ArgDoc& declared) {
  if (shown.holds_members() && shown.members.empty() && shown.variants.empty()) {
    ArgDoc taken = declared;
    taken.type.clear();
    if (!shown.note.empty()) {
      std::string own = shown.note;
      if (!declared.note.empty() && own.ends_with('.')) own.pop_back();
      taken.note = declared.note.empty() ? own : own + "; " + declared.note;
      shown.note.clear();
    }
    jsonr::describe_with(shown, taken);
    return;
  }
  for (ArgDoc& child : shown.members) {
    for (const ArgDoc& d : declared.members) {
      if (d.key == child.key) fill_bare(child, d);
    }
  }
}

// The key a note names at the tool door, where the record reads its first
// member under another key there.
std::string tool_note_key(const ops::OperationEntry* op, std::string_view key) {
  if (op == nullptr) return std::string(key);
  const std::string_view first = key.substr(0, key.find_first_of(".["));
  for (const jsonr::internal::MemberDesc& m : op->record().members) {
    if (m.key == first && !m.tool_key.empty()) return m.tool_key + std::string(key.substr(first.size()));
  }
  return std::string(key);
}

std::string tools_text(std::vector<std::string>* faults) {
  std::string out =
      "# Agent tools\n\nThe tools the assistant is offered, in the order it receives them. Written by "
      "`build/tavrin-reference` from the tool catalogue: each tool's arguments come from the schema the model "
      "receives, nested as that schema nests them (`fields[].config`), with what the tool's declaration adds "
      "where the schema does not say what an object holds.\n\n";
  SetIndex index;
  const agent::ToolTable& tools = agent::agent_tool_table();
  for (const agent::ToolDefinition& d : tools.definitions()) {
    out += "## `" + d.name + "`\n\n";
    out += std::string("Changes data: ") + (d.mutates ? "yes" : "no") + ".\n\n";
    const agent::ToolDoc& doc = tools.doc(d);
    SchemaReader reader(d.parameters);
    ArgDoc root = reader.node("", d.parameters, true);
    std::vector<ArgDoc> args = std::move(root.members);
    if (doc.operation != nullptr) {
      for (const jsonr::internal::MemberDesc& m : doc.operation->record().members) {
        const std::string key = m.tool_key.empty() ? m.key : m.tool_key;
        for (ArgDoc& a : args) {
          if (a.key == key) fill_bare(a, jsonr::member_doc(m));
        }
      }
    }
    for (const ArgNote& n : doc.notes) {
      ArgNote at = n;
      const std::string key = tool_note_key(doc.operation, n.key);
      at.key = key;
      if (!jsonr::apply_note(args, at) && faults != nullptr) {
        faults->push_back("tool `" + d.name + "`: a note names " + key + ", which it has not");
      }
    }
    TableWriter writer("tool " + code(d.name), &index, faults);
    out += argument_table(args, writer);
    out += d.description + "\n\n";
  }
  if (!index.empty()) out += sets_text(index);
  return out;
}

}  // namespace

std::string commands_reference(const commands::CommandRegistry& registry) {
  return commands_text(registry, nullptr);
}

std::vector<std::string> reference_faults(const commands::CommandRegistry& registry) {
  std::vector<std::string> faults;
  (void)commands_text(registry, &faults);
  return faults;
}

std::string tools_reference() {
  return tools_text(nullptr);
}

std::vector<std::string> tools_reference_faults() {
  std::vector<std::string> faults;
  (void)tools_text(&faults);
  return faults;
}

}  // namespace tavrin::dispatch
