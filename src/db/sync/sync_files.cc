// Digests, safe joins and temporary copies of the sync file work.
#include "db/sync/sync_files.h"

#include <cctype>
#include <system_error>

#include "common/crypto.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {
// Size of one read for both the digest and the copy, so memory use does not grow with the file.
// With full reads, 150,000 bytes go through as 65,536, 65,536 and 18,928.
constexpr size_t kDigestPiece = 65536;
}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader file, platform::FileReader::open(path));
  Sha256 digest;
  std::string buf(kDigestPiece, '\0');
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(size_t n, file.read(buf.data(), buf.size()));
    if (n == 0) break;
    // Only the first n bytes count: after a short read the rest of the buffer still holds the
    // piece before.
    digest.update(std::string_view(buf.data(), n));
  }
  return digest.finish_hex();
}

Result<std::filesystem::path> join_safe_relative_path(const std::filesystem::path& base, std::string_view relative) {
  const auto unsafe = [] { return Status::forbidden(std::string(kUnsafeAttachmentPath)); };
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return unsafe();
  // The cast is needed because isalpha is undefined for negative char values.
  if (relative.size() >= 2 && std::isalpha(static_cast<unsigned char>(relative[0])) && relative[1] == ':') {
    return unsafe();
  }
  std::string joined;
  size_t start = 0;
  // The bound includes the size itself, so a text ending in a separator yields one last empty
  // segment. "a\.//b" splits into "a", ".", "" and "b" and joins as "a/b".
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == "..") return unsafe();
    if (segment.find('\0') != std::string_view::npos) return unsafe();
    if (!segment.empty() && segment != ".") {
      if (!joined.empty()) joined += '/';
      joined += segment;
    }
    start = end + 1;
  }
  // Joining an empty path would add a trailing separator to the base.
  if (joined.empty()) return base;
  return base / joined;
}

bool is_bootstrap_copy_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = "bootstrap-", kSuffix = ".tmp";
  // The length test demands at least one character between prefix and suffix: "bootstrap-.tmp" has
  // exactly 10 + 4 characters and does not match.
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

Result<std::string> copy_to_temp_file(const std::filesystem::path& source, const std::filesystem::path& temp) {
  std::error_code ec;
  std::filesystem::remove(temp, ec);  // a leftover of an earlier attempt
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader in,
                          platform::FileReader::open(source, {.no_follow = true, .regular_only = true}));
  TAVRIN_ASSIGN_OR_RETURN(platform::FileWriter out, platform::FileWriter::create(temp, {.exclusive = true}));
  // The lambda gathers each failure into one status, so the cleanup below stands in one place.
  Status st = [&]() -> Status {
    std::string buf(kDigestPiece, '\0');
    while (true) {
      TAVRIN_ASSIGN_OR_RETURN(size_t n, in.read(buf.data(), buf.size()));
      if (n == 0) break;
      TAVRIN_RETURN_IF_ERROR(out.write(std::string_view(buf.data(), n)));
    }
    return out.sync_and_close();
  }();
  if (!st.ok()) {
    std::filesystem::remove(temp, ec);
    return st;
  }
  // What reached the disk is what gets checked, read back.
  auto digest = sha256_file_hex(temp);
  if (!digest.ok()) std::filesystem::remove(temp, ec);
  return digest;
}

}  // namespace tavrin::db::sync
