// What a server's synced tables must hold, given the changes it holds: the
// fold of those changes. This is the rule the sync store is held to, small
// enough to read whole:
//   - a change names one identity: its table and entity id, or for the
//     natural-key tables (links, asset_refs, semantic_relations,
//     field_values) its table and the JSON array of its natural key;
//   - changes of one identity are ordered by (createdAt, deviceId,
//     changeId), compared as byte strings; the greatest held one wins;
//   - an identity is live by its own changes when its winner is no delete;
//     rows a fresh database holds without any change (built in at install)
//     are live below every change;
//   - a live identity is present when every hard parent (a CASCADE,
//     RESTRICT or NO ACTION foreign key into a synced table) is present:
//     the greatest such set, so a cycle of live rows stays;
//   - a present row is its winner's payload whole (for natural-key tables
//     the winner's id too), with each soft parent (SET NULL foreign key)
//     that is not present set to NULL;
//   - of two present natural keys whose rows claim one id, only the row of
//     the greater version is in its table.
// Identities held back by an open conflict are pinned to what the database
// shows: their rows are not compared, and their children see the
// database's presence.
// Beside the fold, nothing a user wrote is lost: every edit of a table with
// updated_at is, on some database, in a row, in a conflict record (open or
// settled) or kept aside, or was seen by a later write that is (or by a
// deletion); see signature().
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/sync/tables.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {

// Dependency rows ("snapshot:<table>:<id>") travel with changes but are
// copies of rows, no change: never held, never winning.
inline constexpr std::string_view kDependencyPrefix = "snapshot:";

// One captured change as the model knows it.
struct ModelChange {
  std::string id;
  std::string device;
  std::string table;
  std::string key;  // the identity within the table
  std::string op;
  std::string created_at;
  json payload;
};

inline bool version_before(const ModelChange& a, const ModelChange& b) {
  return std::tie(a.created_at, a.device, a.id) < std::tie(b.created_at, b.device, b.id);
}

using Identity = std::pair<std::string, std::string>;  // table, key
using Rows = std::map<Identity, json>;

class SyncModel {
 public:
  // The synced tables of `db`'s schema, and its rows as the base.
  explicit SyncModel(Database& db) {
    auto names = list_table_names(db);
    EXPECT_TRUE(names.ok());
    TableCatalog catalog(db);
    for (const std::string& name : *names) {
      Table t;
      const TableInfo* info = *catalog.synced(name);
      t.columns = info->columns;
      t.keys = info->keys;
      t.natural = natural_key_columns(name);
      t.has_updated_at = info->has_updated_at;
      for (const std::string& r : rows(db, "SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list('" +
                                               name + "')")) {
        const size_t a = r.find('|'), b = r.rfind('|');
        const std::string parent = r.substr(a + 1, b - a - 1);
        if (!is_local_only_table(parent)) t.parents.push_back({r.substr(0, a), parent, r.substr(b + 1) != "SET NULL"});
      }
      for (const Parent& p : t.parents) t.left_out.insert(p.column);
      if (!t.natural.empty()) t.left_out.insert(t.keys.begin(), t.keys.end());
      for (size_t i = 0; i < t.columns.size(); ++i) t.select += (i ? "," : "SELECT ") + quote_sql_identifier(t.columns[i]);
      t.select += " FROM " + quote_sql_identifier(name);
      tables_.emplace(name, std::move(t));
    }
    base_ = read(db);
  }

  bool synced(const std::string& table) const { return tables_.count(table) != 0; }

  // The tables whose concurrent edits the conflict test keeps (those with
  // updated_at): an edit of theirs is never lost. (Elsewhere the later
  // change wins on every server alike.)
  bool keeps_every_edit(const std::string& table) const {
    auto t = tables_.find(table);
    return t != tables_.end() && t->second.has_updated_at;
  }

  // What a row of `table` with identity `key` holds, as one text: its values
  // but those of its references (which a missing parent empties) and a
  // natural-key row's id (which the row takes from the change applied).
  // Two changes, or a change and a row, of the same text hold the same edit.
  std::string signature(const std::string& table, const std::string& key, const json& row) const {
    std::string out = table + '\0' + key + '\0';
    auto t = tables_.find(table);
    if (t == tables_.end() || !row.is_object()) return out + row.dump();
    for (const auto& [column, value] : row.items()) {
      if (t->second.left_out.count(column)) continue;
      // A string's text marked apart from other values' JSON: "1" and 1
      // are different values.
      out += column;
      out += '\0';
      if (value.is_string()) {
        out += '"';
        out += value.get_ref<const std::string&>();
      } else {
        out += value.dump();
      }
      out += '\0';
    }
    return out;
  }

  // The identity key of a change of `table` (entity id `entity_id`) or of
  // a row of it.
  std::string key_of(const std::string& table, const std::string& entity_id, const json& payload) const {
    auto t = tables_.find(table);
    if (t == tables_.end() || t->second.natural.empty()) return entity_id;
    json key = json::array();
    for (const std::string& c : t->second.natural) key.push_back(payload.is_object() ? payload.value(c, json()) : json());
    return key.dump();
  }

  // The tables the base has rows in.
  std::set<std::string> base_tables() const {
    std::set<std::string> out;
    for (const auto& [id, row] : base_) out.insert(id.first);
    return out;
  }

  // Every row of every synced table (of those in `only`, when given) by
  // identity; `duplicates` names the identities two rows claim.
  Rows read(Database& db, std::vector<std::string>* duplicates = nullptr,
            const std::set<std::string>* only = nullptr) const {
    Rows out;
    for (const auto& [name, t] : tables_) {
      if (only != nullptr && !only->count(name)) continue;
      Stmt s = db.statement(t.select);
      while (true) {
        auto more = s.step();
        EXPECT_TRUE(more.ok()) << more.status().message();
        if (!more.ok() || !*more) break;
        json row = json::object();
        for (size_t i = 0; i < t.columns.size(); ++i) row[t.columns[i]] = sqlite_value_to_json(s, static_cast<int>(i));
        std::vector<const json*> key;
        for (const std::string& k : t.keys) key.push_back(&row[k]);
        Identity id{name, key_of(name, entity_id_from_values(key), row)};
        if (!out.emplace(id, std::move(row)).second && duplicates) duplicates->push_back(id.first + " " + id.second);
      }
    }
    return out;
  }

  // The fold of `held` (ids into `changes`); `pinned` maps the identities
  // an open conflict holds back to their presence in the database.
  Rows fold(const std::set<std::string>& held, const std::map<std::string, ModelChange>& changes,
            const std::map<Identity, bool>& pinned) const {
    std::map<Identity, const ModelChange*> winner;
    for (const std::string& id : held) {
      const ModelChange& c = changes.at(id);
      if (!synced(c.table)) continue;
      const ModelChange*& w = winner[{c.table, c.key}];
      if (w == nullptr || version_before(*w, c)) w = &c;
    }
    Rows live;
    for (const auto& [id, row] : base_) {
      if (!winner.count(id)) live.emplace(id, row);
    }
    for (const auto& [id, c] : winner) {
      if (c->op != "delete") live.emplace(id, c->payload);
    }
    auto present = [&](const Identity& id) {
      auto p = pinned.find(id);
      return p != pinned.end() ? p->second : live.count(id) != 0;
    };
    // Drop rows whose hard parent is absent until none is left to drop.
    for (bool dropped = true; dropped;) {
      dropped = false;
      for (auto it = live.begin(); it != live.end();) {
        bool orphan = false;
        for (const Parent& p : tables_.at(it->first.first).parents) {
          const json& v = it->second.value(p.column, json());
          if (p.hard && !v.is_null() && !present({p.table, text_of(v)})) orphan = true;
        }
        if (orphan && !pinned.count(it->first)) {
          it = live.erase(it);
          dropped = true;
        } else {
          ++it;
        }
      }
    }
    for (auto& [id, row] : live) {
      for (const Parent& p : tables_.at(id.first).parents) {
        const json& v = row.value(p.column, json());
        if (!p.hard && !v.is_null() && !present({p.table, text_of(v)})) row[p.column] = nullptr;
      }
    }
    // Two natural keys whose rows claim one id: the greater version's row
    // holds it (a base row is below every change), the other stands aside.
    std::map<std::pair<std::string, std::string>, Identity> holder;  // table and id, to the identity holding it
    for (auto it = live.begin(); it != live.end();) {
      const Table& t = tables_.at(it->first.first);
      if (t.natural.empty() || t.keys.size() != 1) {
        ++it;
        continue;
      }
      auto [h, added] = holder.emplace(std::make_pair(it->first.first, text_of(it->second.value(t.keys[0], json()))),
                                       it->first);
      if (added) {
        ++it;
        continue;
      }
      auto w = winner.find(it->first), other = winner.find(h->second);
      const bool newer = w != winner.end() && (other == winner.end() || version_before(*other->second, *w->second));
      if (newer) {
        live.erase(h->second);
        h->second = it->first;
        ++it;
      } else {
        it = live.erase(it);
      }
    }
    for (const auto& [id, is_present] : pinned) live.erase(id);
    return live;
  }

  // What differs between the database's rows and the fold, pinned
  // identities and rows of tables outside `only` (when given) left out: one
  // line per identity.
  static std::vector<std::string> differences(const Rows& actual, const Rows& expected,
                                              const std::map<Identity, bool>& pinned,
                                              const std::set<std::string>* only = nullptr) {
    std::vector<std::string> out;
    auto skip = [&](const Identity& id) { return pinned.count(id) || (only != nullptr && !only->count(id.first)); };
    for (const auto& [id, row] : expected) {
      if (skip(id)) continue;
      auto it = actual.find(id);
      if (it == actual.end()) {
        out.push_back("missing " + id.first + " " + id.second + ": " + row.dump());
      } else if (!(it->second == row)) {
        out.push_back("differs " + id.first + " " + id.second + ": " + it->second.dump() + ", model " + row.dump());
      }
    }
    for (const auto& [id, row] : actual) {
      if (!skip(id) && !expected.count(id)) out.push_back("extra " + id.first + " " + id.second + ": " + row.dump());
    }
    return out;
  }

 private:
  struct Parent {
    std::string column;
    std::string table;
    bool hard = true;  // CASCADE, RESTRICT, NO ACTION; SET NULL is soft
  };
  struct Table {
    std::vector<std::string> columns, keys, natural;
    std::vector<Parent> parents;
    std::string select;  // every column of every row
    bool has_updated_at = false;
    std::set<std::string> left_out;  // of a signature: references, a natural-key row's id
  };

  static std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

  std::map<std::string, Table> tables_;
  Rows base_;
};

}  // namespace tavrin::db::sync::testing
