// Diagnostic lines on standard error, one write each.
#include "common/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "common/strings.h"

namespace tavrin::log {

namespace {

// A failed or short write is retried for what is left; a line that cannot
// be written is dropped, since there is nowhere better to report it.
void write_stderr(const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void line(std::string_view line) {
  std::string out = escape_control_chars(line);
  out.push_back('\n');
  write_stderr(out);
}

void text(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  write_stderr(out);
}

}  // namespace tavrin::log
