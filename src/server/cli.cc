// Command line: CLI11 for parsing, our own resolution of the folders.
#include "server/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "platform/memory.h"
#include "platform/paths.h"

namespace tavrin::server {

namespace {

// A CLI11 check returns the error text, and an empty string means the value passes.
std::string non_empty(const std::string& v) {
  return v.empty() ? "value must not be empty" : "";
}

}  // namespace

// Parses first, then resolves the paths, token and features. Help exits with 0, a parse error with
// 2 and an unknown feature with 1.
CliOutcome parse_command_line(const std::vector<std::string>& argv) {
  CliOutcome outcome;
  CLI::App app("Local HTTP server for Tavrin browser access and sync APIs", "tavrin-server");
  std::string host = "127.0.0.1";
  uint16_t port = 1428;
  std::string app_data_dir, db, web_dir, token;
  bool allow_unauthenticated = false;
  std::vector<std::string> features;
  app.add_option("--host", host)->option_text("HOST");
  app.add_option("--port", port)->option_text("PORT");
  // The option pointers are kept so that count() can later tell an option that was given from one
  // left out.
  auto* data_opt = app.add_option("--app-data-dir", app_data_dir)->option_text("DIR")->check(non_empty);
  auto* db_opt = app.add_option("--db", db)->option_text("FILE")->check(non_empty);
  auto* web_opt = app.add_option("--web-dir", web_dir)->option_text("DIR")->check(non_empty);
  auto* token_opt = app.add_option("--token", token)->option_text("TOKEN");
  app.add_flag("--allow-unauthenticated", allow_unauthenticated);
  // Each occurrence takes one value and repeats accumulate: "ai,sync" and then "import" arrive as
  // two strings, split at the commas further down.
  app.add_option("--disabled-features", features, "Comma separated feature groups to disable: ai, sync, import")
      ->option_text("FEATURES")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // Drops the program name; an empty argv has none, and skipping one there would step past its
  // end.
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 consumes from the back
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come before the general one.
    outcome.out = app.help();
    outcome.exit_code = 0;
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.err = std::string("error: ") + e.what() +
                  "\n\nUsage: tavrin-server [OPTIONS]\n\nFor more information, try '--help'.\n";
    outcome.exit_code = 2;
    return outcome;
  }

  ServerConfig& c = outcome.config;
  c.host = host;
  c.port = port;
  if (data_opt->count() > 0) {
    c.data_dir = app_data_dir;
  } else if (auto roaming = platform::roaming_data_folder()) {
    c.data_dir = *roaming / "com.brennick.tavrin" / "data";
  } else {
    c.data_dir = ".tavrin";
  }
  // The default file sits inside the data folder, so c.data_dir must be settled before this line.
  c.db_file = db_opt->count() > 0 ? std::filesystem::path(db) : c.data_dir / "tavrin.db";
  if (web_opt->count() > 0) {
    c.web_dir = web_dir;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      auto dist = cwd / "dist";
      // Looks at the entry itself without following a link. With no "dist" in the working
      // directory, web_dir stays unset.
      if (std::filesystem::exists(std::filesystem::symlink_status(dist, ec)) && !ec) c.web_dir = dist;
    }
  }
  // An option that is given wins even when empty: the variable is then not read, and run_server
  // treats the empty token as none.
  if (token_opt->count() > 0) {
    c.token = token;
  } else if (const char* env = std::getenv("TAVRIN_SERVER_TOKEN")) {
    c.token = std::string(env);
  }
  c.allow_unauthenticated = allow_unauthenticated;

  for (const std::string& value : features) {
    for (const std::string& piece : split(value, ',')) {
      // Blank pieces are skipped, so "ai,,sync," names two features.
      if (trim_unicode(piece).empty()) continue;
      auto g = dispatch::parse_disabled_feature(piece);
      if (!g.ok()) {
        outcome.err = g.status().message() + "\n";
        outcome.exit_code = 1;
        return outcome;
      }
      c.disabled.push_back(*g);
    }
  }
  // std::unique drops only adjacent repeats, hence the sort first: "sync,ai,sync" ends as two
  // entries.
  std::sort(c.disabled.begin(), c.disabled.end());
  c.disabled.erase(std::unique(c.disabled.begin(), c.disabled.end()), c.disabled.end());
  // Set only here, so each earlier return leaves run false and the caller exits.
  outcome.run = true;
  return outcome;
}

int run_main(int argc, char** argv) {
  platform::tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  CliOutcome o = parse_command_line(args);
  if (!o.run) {
    std::cout << o.out << std::flush;
    if (!o.err.empty()) log::text(o.err);
    return o.exit_code;
  }
  Status st = run_server(std::move(o.config));
  if (st.ok()) {
    // Stopped on request. Threads may still run: nothing is destroyed.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and may leave stdio buffers unwritten, hence the
    // flushes before it.
    std::_Exit(0);
  }
  log::line(st.message());
  return 1;
}

}  // namespace tavrin::server
