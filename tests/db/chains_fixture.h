// Shared fixture of the chain tests: a fresh database with a page of
// blocks and small builders for chains, nodes, edges and template edges.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/chains/chains.h"
#include "db/chains/edges.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/chains/progression.h"
#include "db/notes_fixture.h"

namespace tavrin::chains_test {

using chains::ChainEdge;
using chains::ChainNode;

// The text a failed operation answers ("" when it succeeded).
template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string() : r.status().message();
}
// What a read of a missing row answers.
inline constexpr const char* kNoRows = "Query returned no rows";

inline std::string error_of(const Status& s) {
  return s.message();
}

class ChainsTest : public notes_test::NotesTest {
 protected:
  void SetUp() override { page_ = page("Work"); }

  std::string chain(const std::string& name = "Chain") {
    auto c = chains::create_chain(db(), name, std::nullopt);
    EXPECT_TRUE(c.ok()) << error_of(c);
    return c.ok() ? c->id : std::string();
  }
  std::string blk(const std::string& content) { return block(page_, std::nullopt, content, ++pos_); }
  // A node bound to a new block; the chain's first becomes its root.
  ChainNode add(const std::string& chain_id, const std::string& content = "step",
                const std::optional<std::string>& role = std::nullopt) {
    auto n = chains::add_block_to_chain(db(), chain_id, blk(content), role);
    EXPECT_TRUE(n.ok()) << error_of(n);
    return n.ok() ? *n : ChainNode{};
  }
  ChainNode empty_node(const std::string& chain_id) {
    auto n = chains::create_empty_chain_node(db(), chain_id, std::nullopt);
    EXPECT_TRUE(n.ok()) << error_of(n);
    return n.ok() ? *n : ChainNode{};
  }
  ChainEdge edge(const std::string& chain_id, const std::string& from, const std::string& to,
                 const std::string& type = "next") {
    auto e = chains::add_chain_edge(db(), chain_id, from, to, type, std::nullopt);
    EXPECT_TRUE(e.ok()) << error_of(e);
    return e.ok() ? *e : ChainEdge{};
  }
  // Marks an edge as a template edge, as chain templates do.
  void template_edge(const std::string& edge_id, const std::string& condition, int priority = 0,
                     bool is_default = false) {
    db::Stmt s = db().prepare_uncached(
        "UPDATE chain_edges SET origin = 'template', condition_json = ?2, priority = ?3, is_default = ?4 "
        "WHERE id = ?1");
    s.bind(1, edge_id).bind(2, condition).bind(3, priority).bind(4, is_default);
    ASSERT_TRUE(s.run().ok());
  }
  std::string status_of(const std::string& node_id) {
    return text("SELECT status FROM chain_nodes WHERE id = '" + node_id + "'");
  }
  void set_status_sql(const std::string& node_id, const std::string& status) {
    sql("UPDATE chain_nodes SET status = '" + status + "' WHERE id = '" + node_id + "'");
  }
  std::string current_of(const std::string& chain_id) {
    return text("SELECT COALESCE(current_node_id, '') FROM chains WHERE id = '" + chain_id + "'");
  }
  int64_t edges_of(const std::string& chain_id) {
    return count("SELECT COUNT(*) FROM chain_edges WHERE chain_id = '" + chain_id + "'");
  }
  bool has_edge(const std::string& from, const std::string& to, const std::string& type) {
    return count("SELECT COUNT(*) FROM chain_edges WHERE from_node_id = '" + from + "' AND to_node_id = '" + to +
                 "' AND edge_type = '" + type + "'") == 1;
  }
  Status done(const std::string& node_id) { return chains::set_chain_node_status(db(), node_id, "done").status(); }

  std::string page_;
  double pos_ = 0;
};

}  // namespace tavrin::chains_test
