// The page operations, declared once: their argument records, what each
// door needs to know of them, and their bodies (commands/operation.h). The
// page commands, the delete_page tool and the page actions are built from
// this one table.
#pragma once

#include <span>
#include <string>

#include "commands/operation.h"

namespace tavrin::pages {

// In the order the command list gives them. The agent's other page tools
// do more (journal pages, moves), so none is built from here.
std::span<const ops::OperationEntry> operations();

// A page by its id: "id" to the command and the action, "pageId" to the
// tool.
struct PageIdArgs {
  std::string id;
};
const jsonr::RecordShape<PageIdArgs>& page_id_shape();

}  // namespace tavrin::pages
