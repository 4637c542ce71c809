// Static web files: path mapping, refusals, the index.html fallback, what
// cannot be served (answered 404), content types, containment of symlinks,
// a web directory moved or replaced, and
// the reply's bytes as they leave (sent from the file, the same head and
// bytes as a reply that carries them, short when the file shrinks, read
// whole while too many files are being sent).
#include "http/static_files.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/reply_writer.h"
#include "support/test_db.h"

namespace tavrin::http {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

// The bytes of the body, whether it came whole or from the file.
std::string body_text(const HttpResponse& r) {
  if (!r.file) return r.body;
  auto bytes = r.file->file.read_at(0, r.file->length);
  EXPECT_TRUE(bytes.ok()) << bytes.status().message();
  return bytes.ok() ? *bytes : std::string();
}

// Everything the writer sends over a socket pair, read as it goes; `after`
// runs once the first bytes are out. Whether the writer finished.
bool write_out(ReplyWriter& writer, std::string& out, const std::function<void()>& after = {}) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  platform::Socket ours(fds[0]);
  platform::Socket theirs(fds[1]);
  bool first = true;
  while (true) {
    ReplyWriter::Progress p = writer.write_now(ours);
    if (first && after) after();
    first = false;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(theirs.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (p != ReplyWriter::Progress::kWouldBlock) return p == ReplyWriter::Progress::kDone;
  }
}

class StaticFiles : public ::testing::Test {
 protected:
  // Looked up at every request here, so that each step below is seen at once.
  StaticFiles() : web_(root_.path() / "web"), dir_(web_, std::chrono::milliseconds(0)) {
    write_file(web_ / "index.html", "<html>index</html>");
    write_file(web_ / "assets" / "app.js", "console.log(1)");
    write_file(web_ / "assets" / "logo.PNG", "PNG");
    write_file(web_ / "assets" / "style.css", "body{}");
    write_file(web_ / "LICENSE", "license");
    write_file(web_ / "%2e%2e", "literal name");
    write_file(root_.path() / "secret.txt", "outside");
    std::filesystem::create_directories(web_ / "empty-dir");
    ::mkfifo((web_ / "pipe").c_str(), 0600);
    std::filesystem::create_symlink(root_.path() / "secret.txt", web_ / "leak.txt");
    std::filesystem::create_symlink(root_.path(), web_ / "up");
    std::filesystem::create_symlink(web_ / "assets" / "app.js", web_ / "alias.js");
    std::filesystem::create_symlink("/dev/null", web_ / "device");
    std::filesystem::create_symlink("/proc/self/environ", web_ / "environ");
  }
  testing::TempDir root_;
  std::filesystem::path web_;
  WebDir dir_;
};

TEST_F(StaticFiles, MapsPathsToFilesWithTheirContentTypes) {
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kIndex = "<html>index</html>";
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  } cases[] = {
      {"/", kIndex, kHtml},
      {"/index.html", kIndex, kHtml},
      {"/assets/app.js?v=3&x=/..", "console.log(1)", "text/javascript; charset=utf-8"},
      {"//assets//style.css", "body{}", "text/css; charset=utf-8"},
      {"/./assets/./app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/logo.PNG", "PNG", "application/octet-stream"},
      {"/LICENSE", "license", "application/octet-stream"},
      {"/alias.js", "console.log(1)", "text/javascript; charset=utf-8"},
      // Names that are no file here get the page.
      {"/assets", kIndex, kHtml},
      {"/empty-dir/", kIndex, kHtml},
      {"/pipe", kIndex, kHtml},
      {"/device", kIndex, kHtml},
      {"/environ", kIndex, kHtml},
      {"/settings/profile", kIndex, kHtml},
      {"/api/unknown", kIndex, kHtml},
      {"/missing.js", kIndex, kHtml},
      {std::string("/assets/style.css\0.js", 21), kIndex, kHtml},  // a NUL byte names no file
      // Percent escapes are not decoded: this names the literal file.
      {"/%2e%2e", "literal name", "application/octet-stream"},
      {"/%2e%2e/secret.txt", kIndex, kHtml},
      // Links that lead out of the web directory count as missing.
      {"/leak.txt", kIndex, kHtml},
      {"/up/secret.txt", kIndex, kHtml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = serve_static(&dir_, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.file);  // sent from the file
    EXPECT_EQ(body_text(r), c.body);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_FALSE(r.head.has_value());
  }
}

// What cannot be served is answered 404, never a silent close: a refused
// segment (even one that would stay inside), a page that is missing or
// leads out, a web directory that is not there.
TEST_F(StaticFiles, WhatCannotBeServedAnswersFileNotFound) {
  const std::string kNotFound = R"({"error":"File not found"})";
  for (std::string path :
       {"/../secret.txt", "/../../etc/passwd", "/assets/../index.html", "/..", "/a\\b", "/c:/x", "/assets/app.js:x"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_static(&dir_, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
    EXPECT_FALSE(r.file);
  }

  HttpResponse none = serve_static(nullptr, "/");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No web directory configured"})");

  std::filesystem::remove(web_ / "index.html");
  for (std::string path : {"/", "/nothing", "/assets/"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_static(&dir_, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
  }
  EXPECT_EQ(serve_static(&dir_, "/assets/app.js").status, 200);

  // An index.html that leads out of the web directory is no index at all.
  std::filesystem::create_symlink(root_.path() / "secret.txt", web_ / "index.html");
  HttpResponse r = serve_static(&dir_, "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotFound);
  EXPECT_FALSE(r.file);

  // A web directory that does not exist serves nothing.
  WebDir missing(root_.path() / "no-such-dir");
  for (std::string path : {"/", "/assets/app.js"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_static(&missing, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
  }
}

// Root reads any file whatever its mode; for the scope, this thread reads
// as anyone else does: the capabilities that override file modes leave its
// effective set (they stay permitted, and come back after).
class ReadingAsAnyone {
 public:
  ReadingAsAnyone() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ReadingAsAnyone() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }
  ReadingAsAnyone(const ReadingAsAnyone&) = delete;
  ReadingAsAnyone& operator=(const ReadingAsAnyone&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

// A file that is there but may not be read is not replaced by the page
// (the client asked for that file); a page that may not be read is no page.
TEST_F(StaticFiles, AFileThatCannotBeReadAnswersFileNotFound) {
  const std::string kNotFound = R"({"error":"File not found"})";
  write_file(web_ / "locked.js", "secret");
  std::filesystem::permissions(web_ / "locked.js", std::filesystem::perms::none);
  ReadingAsAnyone as_anyone;
  ASSERT_NE(::faccessat(AT_FDCWD, (web_ / "locked.js").c_str(), R_OK, AT_EACCESS), 0)
      << "this thread still reads every file";
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/locked.js", 404, kNotFound},
      {"/assets/app.js", 200, "console.log(1)"},
      {"/missing", 200, "<html>index</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = serve_static(&dir_, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_text(r), c.body);
  }
  std::filesystem::permissions(web_ / "index.html", std::filesystem::perms::none);
  for (std::string path : {"/", "/missing"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_static(&dir_, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
  }
}

// The web directory's real path is found once, and again when its path
// comes to name another directory, or the directory moves.
TEST_F(StaticFiles, AWebDirectoryReplacedOrMovedIsFollowed) {
  write_file(root_.path() / "build-1" / "index.html", "one");
  write_file(root_.path() / "build-2" / "index.html", "two");
  const std::filesystem::path site = root_.path() / "site";
  std::filesystem::create_symlink(root_.path() / "build-1", site);
  WebDir linked(site, std::chrono::milliseconds(0));
  EXPECT_EQ(body_text(serve_static(&linked, "/")), "one");
  std::filesystem::remove(site);
  std::filesystem::create_symlink(root_.path() / "build-2", site);
  EXPECT_EQ(body_text(serve_static(&linked, "/")), "two");
  std::filesystem::rename(root_.path() / "build-2", root_.path() / "build-3");
  std::filesystem::remove(site);
  std::filesystem::create_symlink(root_.path() / "build-3", site);
  EXPECT_EQ(body_text(serve_static(&linked, "/")), "two");
  // Whatever the cache held, a file outside the directory stays out.
  std::filesystem::create_symlink(root_.path() / "build-1" / "index.html", root_.path() / "build-3" / "old.html");
  EXPECT_EQ(body_text(serve_static(&linked, "/old.html")), "two");
}

// What goes out on the socket: the head a reply carrying the bytes has,
// then the file's bytes, for a file that fits the socket's buffers and one
// far larger.
TEST_F(StaticFiles, TheReplyIsTheHeadAndTheFilesBytes) {
  for (size_t size : {size_t{4096}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    write_file(web_ / "assets" / "data.js", bytes);
    const std::string want = build_head(200, "text/javascript; charset=utf-8", size, "http://localhost:5173") + bytes;
    ReplyWriter writer(serve_static(&dir_, "/assets/data.js"), "http://localhost:5173");
    EXPECT_EQ(writer.length(), want.size());
    std::string out;
    ASSERT_TRUE(write_out(writer, out));
    EXPECT_EQ(out, want);
  }
}

TEST_F(StaticFiles, AFileThatShrinksWhileSentEndsTheReplyShort) {
  const size_t size = size_t{8} << 20;
  write_file(web_ / "big.js", std::string(size, 'x'));
  ReplyWriter writer(serve_static(&dir_, "/big.js"), "*");
  std::string out;
  EXPECT_FALSE(write_out(writer, out, [&] { std::filesystem::resize_file(web_ / "big.js", 1000); }));
  const size_t head = build_head(200, "text/javascript; charset=utf-8", size, "*").size();
  EXPECT_GT(out.size(), head);
  EXPECT_LT(out.size(), head + size);
}

// Files held open by replies are bounded: past the bound one is read whole
// (and closed at once), until a reply lets its file go.
TEST_F(StaticFiles, ManyFilesBeingSentAtOnceAreReadWholePastTheBound) {
  std::vector<HttpResponse> held;
  for (int i = 0; i < 512; ++i) {
    held.push_back(serve_static(&dir_, "/assets/app.js"));
    ASSERT_TRUE(held.back().file) << i;
  }
  HttpResponse whole = serve_static(&dir_, "/assets/app.js");
  EXPECT_FALSE(whole.file);
  EXPECT_EQ(whole.body, "console.log(1)");
  held.pop_back();
  EXPECT_TRUE(serve_static(&dir_, "/assets/app.js").file);
}

TEST(ContentTypeFor, ComparesTheLastExtensionExactly) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.min.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.woff2", "font/woff2"},
      {"a.JS", "application/octet-stream"},
      {"a.html.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_for(c.name), c.want);
  }
}

}  // namespace
}  // namespace tavrin::http
