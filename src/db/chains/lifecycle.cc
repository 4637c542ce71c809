// Creating, updating and deleting chains with their hidden pages.
#include "db/chains/lifecycle.h"

#include "common/ids.h"
#include "common/strings.h"
#include "db/chains/chains_internal.h"
#include "db/transaction.h"

namespace tavrin::chains {

namespace {

// Writes chain rows together with the hidden page each chain owns, so that neither is stored
// without the other. Each operation runs in one immediate transaction, and an error return before
// the commit discards its earlier writes. Creating and updating finish by reading the chain back
// inside that transaction, which gives the caller the stored row and exposes an unknown id.
constexpr std::string_view kChainNameEmpty = "Chain name cannot be empty";

}  // namespace

// ?4 is used twice, so a new chain starts with equal creation and update times. The page id is
// left out here and set once the page row exists.
constexpr std::string_view kInsertChain =
    "INSERT INTO chains (id, name, description, sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, ?4)";
constexpr std::string_view kInsertChainPage =
    "INSERT OR IGNORE INTO pages (id, title, is_system, created_at, updated_at) VALUES (?1, ?2, 1, "
    "datetime('now'), datetime('now'))";
constexpr std::string_view kSetChainPage = "UPDATE chains SET page_id = ?1 WHERE id = ?2";

Result<Chain> create_chain(db::Database& db, std::string_view name, const std::optional<std::string>& description) {
  // Trimming serves only the test; the name is stored with its surrounding white space.
  if (trim_unicode(name).empty()) return db::invalid_parameter(kChainNameEmpty);
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_chain");
  if (!txn.ok()) return txn.status();
  const std::string id = new_uuid_v4();
  const std::string now = format_now_timestamp();
  TAVRIN_RETURN_IF_ERROR(internal::run(db, kInsertChain, id, name, description.value_or(""), now));
  const std::string page_id = chain_page_id(id);
  TAVRIN_RETURN_IF_ERROR(internal::run(db, kInsertChainPage, page_id, name));
  TAVRIN_RETURN_IF_ERROR(internal::run(db, kSetChainPage, page_id, id));
  TAVRIN_ASSIGN_OR_RETURN(Chain chain, get_chain_by_id(db, id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return chain;
}

constexpr std::string_view kUpdateChainName = "UPDATE chains SET name = ?2, updated_at = ?3 WHERE id = ?1";
constexpr std::string_view kUpdateChainDescription =
    "UPDATE chains SET description = ?2, updated_at = ?3 WHERE id = ?1";
constexpr std::string_view kTouchChain = "UPDATE chains SET updated_at = ?2 WHERE id = ?1";

// An absent field keeps its value, while a description given as "" clears it. For an unknown id
// the updates match no row and the final read reports the error.
Result<Chain> update_chain(db::Database& db, std::string_view chain_id, const std::optional<std::string>& name,
                           const std::optional<std::string>& description) {
  if (name && trim_unicode(*name).empty()) return db::invalid_parameter(kChainNameEmpty);
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "update_chain");
  if (!txn.ok()) return txn.status();
  const std::string now = format_now_timestamp();
  if (name) TAVRIN_RETURN_IF_ERROR(internal::run(db, kUpdateChainName, chain_id, *name, now));
  if (description) TAVRIN_RETURN_IF_ERROR(internal::run(db, kUpdateChainDescription, chain_id, *description, now));
  // Runs even when neither field is given, so a call without changes still moves updated_at.
  TAVRIN_RETURN_IF_ERROR(internal::run(db, kTouchChain, chain_id, now));
  TAVRIN_ASSIGN_OR_RETURN(Chain chain, get_chain_by_id(db, chain_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return chain;
}

constexpr std::string_view kDeleteChainPage = "DELETE FROM pages WHERE id = (SELECT page_id FROM chains WHERE id = ?1)";
constexpr std::string_view kDeleteChain = "DELETE FROM chains WHERE id = ?1";

Status delete_chain(db::Database& db, std::string_view chain_id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_chain");
  if (!txn.ok()) return txn.status();
  // The page goes first because its id is looked up through the chain's row; with the chain
  // already deleted, the subquery would find nothing and the page would stay behind.
  TAVRIN_RETURN_IF_ERROR(internal::run(db, kDeleteChainPage, chain_id));
  TAVRIN_RETURN_IF_ERROR(internal::run(db, kDeleteChain, chain_id));
  return txn->commit();
}

}  // namespace tavrin::chains
