// The zip writer and reader over libarchive (see zip_archive.h).
#include "db/sync/zip_archive.h"

#include <ctime>
#include <unordered_map>

#include <archive.h>
#include <archive_entry.h>

namespace tavrin::db::sync {

namespace {

// Streams zip archives to a caller's descriptor and back from a path, turning libarchive's return
// codes into Status values. Writing runs begin, then start_entry and write for each entry, then
// finish, on one archive handle. Reading starts with open, which walks the headers once to build
// the index; read then moves the same handle's cursor. Each Impl frees its handle in its
// destructor, so early error returns release it too.
constexpr size_t kReadBlock = 65536;

Status zip_failure(archive* a) { return Status::invalid_argument(zip_error_to_string(a)); }

}  // namespace

std::string zip_error_to_string(void* archive_handle) {
  const char* text = archive_error_string(static_cast<archive*>(archive_handle));
  // Copied because the text belongs to the handle and goes when that is freed.
  std::string out = text != nullptr ? std::string(text) : std::string("unknown zip archive error");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();  // some end in a line break
  return out;
}

// ---- Writer ----

struct ZipWriter::Impl {
  archive* a = nullptr;
  time_t mtime = 0;
  ~Impl() {
    // Freeing an archive that was not closed closes it first, which can still write, so after an
    // abandoned write the descriptor must outlive the writer.
    if (a != nullptr) archive_write_free(a);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::begin(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->a = archive_write_new();
  if (impl->a == nullptr) return Status::internal("Out of memory for the zip writer");
  // Read once: every entry carries the same time.
  impl->mtime = std::time(nullptr);
  // The format comes first because the compression option is addressed to it, and both must be set
  // before the open. A last block of 1 byte means no padding, so the output ends where the archive
  // does.
  if (archive_write_set_format_zip(impl->a) != ARCHIVE_OK ||
      archive_write_set_format_option(impl->a, "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(impl->a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(impl->a, fd) != ARCHIVE_OK) {
    return zip_failure(impl->a);
  }
  return ZipWriter(std::move(impl));
}

Status ZipWriter::start_entry(const std::string& name, uint64_t size) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_mtime(e, impl_->mtime, 0);
  // This call also completes the previous entry, so there is no separate end step and a failure
  // here may stem from that entry's data.
  const int rc = archive_write_header(impl_->a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return zip_failure(impl_->a);
  return Status();
}

Status ZipWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // The library may take fewer bytes than offered. With 10 bytes declared and 12 written, the
    // first call takes 10 and the next returns 0, which must fail or the loop would never end.
    const la_ssize_t n = archive_write_data(impl_->a, bytes.data(), bytes.size());
    if (n <= 0) return Status::internal(zip_error_to_string(impl_->a));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status ZipWriter::finish() {
  // Closing here, not just in the destructor, lets a failure of the last writes reach the caller.
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return zip_failure(impl_->a);
  return Status();
}

// ---- Reader ----

struct ZipReader::Impl {
  std::filesystem::path path;
  archive* a = nullptr;
  size_t next = 0;  // ordinal of the next header the archive hands out
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> by_name;  // first entry of each name

  ~Impl() { close(); }
  void close() {
    if (a != nullptr) archive_read_free(a);
    // Cleared so that the destructor does not free it again after a reopen.
    a = nullptr;
  }
  Status reopen() {
    close();
    a = archive_read_new();
    if (a == nullptr) return Status::internal("Out of memory for the zip reader");
    next = 0;
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
        archive_read_open_filename(a, path.c_str(), kReadBlock) != ARCHIVE_OK) {
      // The failed handle stays in place: its error text is read here, and the next close frees
      // it.
      return zip_failure(a);
    }
    return Status();
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  TAVRIN_RETURN_IF_ERROR(impl->reopen());
  while (true) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(impl->a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still yields a usable entry. read accepts the same codes, so both passes count
    // headers alike and ordinals match.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return zip_failure(impl->a);
    Entry entry;
    const char* name = archive_entry_pathname(e);
    entry.name = name != nullptr ? name : "";
    entry.size_known = archive_entry_size_is_set(e) != 0 && archive_entry_size(e) >= 0;
    entry.size = entry.size_known ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    entry.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_symlink(e) == nullptr &&
                    archive_entry_hardlink(e) == nullptr;
    entry.ordinal = impl->entries.size();
    // emplace keeps an existing key, so a repeated name still finds its first entry; later ones
    // are reachable through entries().
    impl->by_name.emplace(entry.name, entry.ordinal);
    impl->entries.push_back(std::move(entry));
    ++impl->next;
  }
  return ZipReader(std::move(impl));
}

const ZipReader::Entry* ZipReader::find(std::string_view name) const {
  auto it = impl_->by_name.find(std::string(name));
  // Points into the reader's own list, which does not change after open, so it is valid as long as
  // that Impl lives.
  return it == impl_->by_name.end() ? nullptr : &impl_->entries[it->second];
}

const std::vector<ZipReader::Entry>& ZipReader::entries() const { return impl_->entries; }

Status ZipReader::read(const Entry& entry, uint64_t limit, const std::string& too_large,
                       jsonr::FunctionRef<Status(std::string_view)> sink) {
  // Forward only: an entry behind the cursor means starting over.
  if (impl_->next > entry.ordinal) TAVRIN_RETURN_IF_ERROR(impl_->reopen());
  // With three entries, open leaves next at 3, so reading ordinal 0 reopens and leaves 1; ordinal
  // 2 then skips one header and continues in the same pass.
  while (impl_->next <= entry.ordinal) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(impl_->a, &e);
    if (rc == ARCHIVE_EOF) return Status::invalid_argument("specified file not found in archive");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return zip_failure(impl_->a);
    ++impl_->next;
  }
  std::string buf(kReadBlock, '\0');
  uint64_t total = 0;
  while (true) {
    const la_ssize_t n = archive_read_data(impl_->a, buf.data(), buf.size());
    if (n < 0) return zip_failure(impl_->a);
    if (n == 0) return Status();
    total += static_cast<uint64_t>(n);
    // Counts the bytes actually unpacked, not the declared size, and checks before the sink sees
    // them. Exactly `limit` bytes pass; with a limit of 100000, a second full block makes 131072
    // and fails after the sink got 65536.
    if (total > limit) return Status::too_large(too_large);
    TAVRIN_RETURN_IF_ERROR(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

}  // namespace tavrin::db::sync
