// Static web files: path mapping, refusals, the index.html fallback, content
// types, and containment of symlinks.
#include "http/static_files.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_db.h"

namespace tavrin::http {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

class StaticFiles : public ::testing::Test {
 protected:
  StaticFiles() : web_(root_.path() / "web") {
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
  }
  testing::TempDir root_;
  std::filesystem::path web_;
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
    HttpResponse r = serve_static(web_, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_FALSE(r.head.has_value());
  }
}

TEST_F(StaticFiles, RefusedSegmentsCloseWithoutReply) {
  for (std::string path : {"/../secret.txt", "/assets/../index.html", "/..", "/a\\b", "/c:/x", "/assets/app.js:x"}) {
    SCOPED_TRACE(path);
    HttpResponse r = serve_static(web_, path);
    EXPECT_EQ(r.status, kCloseWithoutReply);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.head, std::optional<std::string>(""));
  }
}

TEST_F(StaticFiles, WithoutIndexOrWebDirectory) {
  HttpResponse none = serve_static(std::nullopt, "/");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No web directory configured"})");

  std::filesystem::remove(web_ / "index.html");
  EXPECT_EQ(serve_static(web_, "/").status, kCloseWithoutReply);
  EXPECT_EQ(serve_static(web_, "/nothing").status, kCloseWithoutReply);
  EXPECT_EQ(serve_static(web_, "/assets/app.js").status, 200);

  // An index.html that leads out of the web directory is no index at all.
  std::filesystem::create_symlink(root_.path() / "secret.txt", web_ / "index.html");
  HttpResponse r = serve_static(web_, "/");
  EXPECT_EQ(r.status, kCloseWithoutReply);
  EXPECT_TRUE(r.body.empty());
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
