// Fuzz entry for the JSON reader: the document parser and a record reading
// must never crash, loop or leak whatever bytes arrive, and a document that
// parses must read back the same when serialised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace {

struct FuzzRecord {
  std::string id;
  std::optional<std::string> parent;
  std::optional<uint32_t> limit;
  double weight = 0;
  int64_t offset = 0;
  bool flag = false;
  tavrin::json payload;
  std::vector<std::string> tags;
  std::optional<std::map<std::string, std::string>> fields;
  size_t mode = 0;
};

const tavrin::jsonr::RecordShape<FuzzRecord>& fuzz_spec() {
  using tavrin::Status;
  using tavrin::jsonr::Presence;
  using tavrin::jsonr::Reader;
  static const auto* shape = [] {
    auto* s = new tavrin::jsonr::RecordShape<FuzzRecord>("struct FuzzRecord", "struct FuzzRecord with 10 elements");
    s->field<&FuzzRecord::id>("id", Presence::kRequired)
        .field<&FuzzRecord::parent>("parent", Presence::kOptional)
        .alias("parent_id")
        .field<&FuzzRecord::limit>("limit", Presence::kOptional)
        .field<&FuzzRecord::weight>("weight", Presence::kDefault)
        .field<&FuzzRecord::offset>("offset", Presence::kDefault)
        .field<&FuzzRecord::flag>("flag", Presence::kDefault)
        .field<&FuzzRecord::payload>("payload", Presence::kDefault)
        .field<&FuzzRecord::tags>("tags", Presence::kDefault)
        .field<&FuzzRecord::fields>("fields", Presence::kDefault)
        .member("mode", Presence::kDefault, [](Reader& r, FuzzRecord& f) -> Status {
          static constexpr std::string_view kModes[] = {"outline", "prose", "mindmap"};
          return r.read_variant(kModes, f.mode);
        });
    return s;
  }();
  return *shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tavrin::jsonr::parse_json_text(text, 128);
  if (doc.ok()) {
    // What parsed must parse again to the same value from its own dump.
    const std::string dumped = doc->dump();
    auto again = tavrin::jsonr::parse_json_text(dumped, 128);
    if (!again.ok() || *again != *doc) __builtin_trap();
    (void)tavrin::jsonr::parse_record_value(fuzz_spec(), *doc);
  }
  (void)tavrin::jsonr::parse_record_text(fuzz_spec(), text);
  return 0;
}
