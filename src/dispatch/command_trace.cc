// The commit trace: lines appended to one file, each in one write.
#include "dispatch/command_trace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tavrin::dispatch {

namespace {

// Never closed: commands may run until the process ends.
std::atomic<std::FILE*> g_trace{nullptr};
std::mutex g_trace_mu;

}  // namespace

Status trace_commands_to(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (f == nullptr) return Status::unavailable("Cannot open the commit trace " + file.string());
  g_trace.store(f, std::memory_order_release);
  return Status();
}

void trace_command(std::string_view name, bool committed, bool succeeded) {
  std::FILE* f = g_trace.load(std::memory_order_relaxed);
  if (f == nullptr) return;
  // The name as the client sent it, one word on one line.
  std::string line;
  for (char c : name) line += static_cast<unsigned char>(c) <= ' ' ? '?' : c;
  line += committed ? " 1" : " 0";
  line += succeeded ? " 1\n" : " 0\n";
  std::lock_guard<std::mutex> lock(g_trace_mu);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace tavrin::dispatch
