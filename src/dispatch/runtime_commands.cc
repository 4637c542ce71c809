// Commands of the desktop runtime that the HTTP server answers with a fixed
// reply: file and bundle operations point to the browser routes, the window
// commands echo their arguments, and log_message writes one line to
// standard error.
#include "dispatch/runtime_commands.h"

#include <string>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "common/log.h"

namespace tavrin::dispatch {

namespace {

using commands::ArgList;
using commands::CommandContext;
using commands::CommandRegistry;

// Commands that need a local window system or file system.
constexpr std::string_view kDesktopOnly[] = {
    "cancel_transfer",
    "cleanup_export_staging",
    "copy_export_asset",
    "execute_structured_import",
    "export_bundle",
    "generate_pdf",
    "import_asset",
    "import_source_from_path",
    "inspect_bundle",
    "inspect_import_asset_paths",
    "open_in_shell",
    "publish_export_pair",
    "read_export_asset_data_url",
    "read_text_file",
    "register_local_asset",
    "stage_bundle_restore",
    "undo_import",
    "write_text_file",
};

json string_or_null(const json& args, std::string_view key) {
  auto v = args::optional_string(args, key);
  return v ? json(*v) : json(nullptr);
}

Result<json> handle_open_projection_window(CommandContext&, const json&) {
  return Status::invalid_argument("open_projection_window is only available in the desktop runtime");
}

Result<json> handle_open_source_window(CommandContext&, const json& args) {
  json out = json::object();
  out["sourceId"] = string_or_null(args, "sourceId");
  out["highlightId"] = string_or_null(args, "highlightId");
  out["locationId"] = string_or_null(args, "locationId");
  return out;
}

Result<json> handle_open_page_in_main_window(CommandContext&, const json& args) {
  json out = json::object();
  out["pageId"] = string_or_null(args, "pageId");
  out["blockId"] = string_or_null(args, "blockId");
  out["focusMain"] = args::optional_bool(args, "focusMain").value_or(true);
  return out;
}

// Client text goes out with its control characters escaped, so one call is
// always exactly one line. A failed write is dropped: there is nowhere
// better to report it.
Result<json> handle_log_message(CommandContext&, const json& args) {
  auto message = args::require_string(args, "message");
  log::line(message.ok() ? *message : std::string());
  return json(nullptr);
}

Result<json> handle_no_effect(CommandContext&, const json&) {
  return json(nullptr);
}

}  // namespace

void register_runtime_commands(CommandRegistry& r) {
  for (std::string_view name : kDesktopOnly) {
    std::string text =
        std::string(name) + " is desktop-only in the HTTP runtime; use browser upload/download APIs instead";
    r.add({.name = std::string(name),
           .summary = "Desktop runtime only; refused over HTTP.",
           .args = ArgList::none(),
           .read_only = true,
           .handler = [text](CommandContext&, const json&) -> Result<json> { return Status::invalid_argument(text); }});
  }
  r.add({.name = "open_projection_window",
         .summary = "Desktop runtime only; refused over HTTP.",
         .args = ArgList::none(),
         .read_only = true,
         .handler = handle_open_projection_window});
  r.add({.name = "open_source_window",
         .summary = "Echo sourceId, highlightId and locationId (text or null).",
         .args = {"?sourceId", "?highlightId", "?locationId"},
         .read_only = true,
         .handler = handle_open_source_window});
  r.add({.name = "open_page_in_main_window",
         .summary = "Echo pageId and blockId (text or null) and focusMain (default true).",
         .args = {"?pageId", "?blockId", "?focusMain:bool"},
         .read_only = true,
         .handler = handle_open_page_in_main_window});
  r.add({.name = "log_message",
         .summary = "Write message as one line to standard error.",
         .args = {"?message"},
         .read_only = true,
         .handler = handle_log_message});
  r.add({.name = "reveal_asset_in_finder",
         .summary = "Accepted; no effect over HTTP.",
         .args = ArgList::none(),
         .read_only = true,
         .handler = handle_no_effect});
  r.add({.name = "stop_mobile_pairing",
         .summary = "Accepted; no pairing runs over HTTP.",
         .args = ArgList::none(),
         .read_only = true,
         .handler = handle_no_effect});
}

}  // namespace tavrin::dispatch
