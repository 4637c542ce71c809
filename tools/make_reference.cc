// Writes the generated reference, docs/commands.md and docs/tools.md, into
// the folder given (the repository's docs/ folder):
//   build/tavrin-reference docs
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "dispatch/reference.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes what is still buffered, so the single test below catches a failed open, a
  // failed write and a disk that fills up at the last flush.
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavrin-reference: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-reference <docs folder>\n");
    return 2;
  }
  // Built before either file is opened, so a registry error exits with 1 and leaves the existing
  // pages untouched.
  auto registry = tavrin::dispatch::build_registry();
  if (!registry.ok()) {
    std::fprintf(stderr, "tavrin-reference: %s\n", registry.status().message().c_str());
    return 1;
  }
  const std::string dir = argv[1];
  // If commands.md fails, `&&` skips tools.md; if only tools.md fails, commands.md has already
  // been replaced.
  const bool ok = write_file(dir + "/commands.md", tavrin::dispatch::commands_reference(**registry)) &&
                  write_file(dir + "/tools.md", tavrin::dispatch::tools_reference());
  return ok ? 0 : 1;
}
