// Fuzzes the request reader and the command-argument readers: whatever the
// bytes, nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "common/json_reader.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Feed in uneven pieces, as a slow client would.
  http::RequestBuffer req;
  size_t pos = 0, step = 1;
  while (pos < input.size()) {
    size_t n = std::min(step, input.size() - pos);
    if (req.append(input.substr(pos, n)) != http::RequestBuffer::State::kNeedMore) break;
    pos += n;
    step = step * 3 + 1;
  }
  (void)http::percent_decode(input);
  if (!req.has_head()) return 0;
  const auto& head = req.head();
  (void)http::header_value(head.lines, "authorization");
  auto parsed = jsonr::parse_json_text(req.body(), 128);
  if (!parsed.ok()) return 0;
  const json& args = *parsed;
  (void)args::require_string(args, "id");
  (void)args::optional_i64(args, "limit");
  (void)args::optional_u32(args, "limit");
  (void)args::require_f64(args, "leftPos");
  (void)args::require_bool(args, "flag");
  (void)args::require_byte_array(args);
  (void)args::optional_string_array(args, "columns");
  return 0;
}
