// Diagnostic lines on standard error: the one place that writes them.
//
// Each line goes out in a single write(2), so lines from concurrent threads
// never interleave, and its control characters are escaped, so text that
// came from a client can never forge a second line. There are no levels and
// no log files. Standard output is not touched: it carries only the ready
// record.
#pragma once

#include <string_view>

namespace tavrin::log {

// Writes `line` (control characters escaped) and a newline.
void line(std::string_view line);

// Writes text of our own as it is (multi-line usage texts, for example),
// in one write; a newline is added when it does not end with one.
void text(std::string_view text);

}  // namespace tavrin::log
