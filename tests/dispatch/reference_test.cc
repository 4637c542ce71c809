// The checked-in reference is what the declarations write today.
#include "dispatch/reference.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "test_paths.h"

namespace tavrin::dispatch {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReferenceTest, CheckedInFilesAreCurrent) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::string docs = std::string(TAVRIN_SOURCE_DIR) + "/docs/";
  EXPECT_TRUE(read_file(docs + "commands.md") == commands_reference(**registry))
      << "docs/commands.md is stale: run build/tavrin-reference docs";
  EXPECT_TRUE(read_file(docs + "tools.md") == tools_reference())
      << "docs/tools.md is stale: run build/tavrin-reference docs";
}

TEST(ReferenceTest, DeclaredCommandsListTheirArguments) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::string text = commands_reference(**registry);
  EXPECT_NE(text.find("## `update_workbench`\n\nChange a workbench's task fields, status and assistant "
                      "permissions.\n\nRead-only: no.\n\n| argument | type | presence |\n|---|---|---|\n"
                      "| `workbenchId` | string | required |\n| `input.title` | string | optional |\n"),
            std::string::npos);
  EXPECT_NE(tools_reference().find("| `itemId` | string or null | required |  |"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::dispatch
