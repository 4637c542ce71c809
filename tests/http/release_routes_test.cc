// Release manifest, update check, downloads and bootstrap archives.
#include "http/release_routes.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "http/static_files.h"
#include "support/test_db.h"

namespace tavrin::http {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

TEST(ParseVersionTriple, ReadsThreeNumbers) {
  using T = std::array<uint64_t, 3>;
  struct Case {
    std::string text;
    T want;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.10.0", {1, 10, 0}},
      {"vv2", {2, 0, 0}},
      {"1.2", {1, 2, 0}},
      {"1.2.3-beta.7", {1, 2, 3}},
      {"1.2-rc1", {1, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"1.x.3", {1, 0, 3}},
      {"", {0, 0, 0}},
      {"1..3", {1, 0, 3}},
      {"+1.2", {0, 1, 2}},
      {"18446744073709551615.1", {UINT64_MAX, 1, 0}},
      {"18446744073709551616", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_triple(c.text), c.want);
  }
}

class ReleaseRoutes : public ::testing::Test {
 protected:
  void publish(std::string_view latest) { write_file(dir_.path() / "releases" / "latest.json", latest); }
  testing::TempDir dir_;
};

TEST_F(ReleaseRoutes, LatestServesThePublishedDescription) {
  HttpResponse none = serve_latest_release(dir_.path());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"No desktop release has been published"})");

  publish(R"({ "version": "1.2.0", "extra": {"b": 1, "a": [true]} })");
  HttpResponse r = serve_latest_release(dir_.path());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"extra":{"a":[true],"b":1},"version":"1.2.0"})");

  publish("{not json");
  HttpResponse bad = serve_latest_release(dir_.path());
  EXPECT_EQ(bad.status, 404);
  EXPECT_NE(bad.body.find("at line 1 column"), std::string::npos) << bad.body;
}

TEST_F(ReleaseRoutes, UpdateCheckOffersOnlyNewerSignedReleases) {
  const std::string base = "https://updates.test";
  struct Case {
    std::string name;
    std::optional<std::string> latest;  // none: not published
    std::string rest;
    int status;
  } cases[] = {
      {"nothing published", std::nullopt, "windows/x86_64/1.0.0", 204},
      {"not JSON", "{", "1.0.0", 204},
      {"no version", R"({"signature":"s"})", "1.0.0", 204},
      {"empty version", R"({"version":"","signature":"s"})", "1.0.0", 204},
      {"version not a string", R"({"version":2,"signature":"s"})", "1.0.0", 204},
      {"equal", R"({"version":"1.9.0","signature":"s"})", "x/v1.9", 204},
      {"older", R"({"version":"1.9.0","signature":"s"})", "1.10.0", 204},
      {"numbers, not text", R"({"version":"1.10.0","signature":"s"})", "windows/x86_64/1.9.9", 200},
      {"empty caller version", R"({"version":"0.0.1","signature":"s"})", "windows/", 200},
      {"query string is part of the version", R"({"version":"1.0.1","signature":"s"})", "1.0.0?x=1", 200},
      {"newer without signature", R"({"version":"2.0.0"})", "1.0.0", 500},
      {"newer with empty signature", R"({"version":"2.0.0","signature":""})", "1.0.0", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "releases");
    if (c.latest) publish(*c.latest);
    HttpResponse r = serve_update_manifest(dir_.path(), c.rest, base);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 500) EXPECT_EQ(r.body, R"({"error":"Desktop update signature is missing"})");
  }
}

TEST_F(ReleaseRoutes, ManifestCopiesNotesAndDate) {
  publish(R"({"version":"v3.1.0","signature":"sig","notes":{"en":"fixes"},"pubDate":"2026-05-01"})");
  HttpResponse r = serve_update_manifest(dir_.path(), "3.0.9", "https://u.test");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"notes":{"en":"fixes"},"pub_date":"2026-05-01","signature":"sig",)"
                    R"("url":"https://u.test/downloads/tavrin-latest.msi.zip","version":"v3.1.0"})");

  publish(R"({"version":"4.0.0","signature":"sig"})");
  r = serve_update_manifest(dir_.path(), "3.0.9", "https://u.test");
  json m = json::parse(r.body);
  EXPECT_TRUE(m["notes"].is_null());
  EXPECT_TRUE(m["pub_date"].is_null());
}

TEST_F(ReleaseRoutes, InstallerDownloadsAreAttachments) {
  EXPECT_EQ(serve_installer_download(dir_.path(), false).body, R"({"error":"File not found"})");
  write_file(dir_.path() / "releases" / "tavrin-latest.msi", "MSI-BYTES");
  write_file(dir_.path() / "releases" / "tavrin-latest.msi.zip", "ZIP");
  struct Case {
    bool zipped;
    std::string body, type, name;
  } cases[] = {{false, "MSI-BYTES", "application/x-msi", "tavrin-latest.msi"},
               {true, "ZIP", "application/zip", "tavrin-latest.msi.zip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = serve_installer_download(dir_.path(), c.zipped);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    ASSERT_TRUE(r.head.has_value());
    EXPECT_EQ(*r.head, "HTTP/1.1 200 OK\r\ncontent-type: " + c.type + "\r\ncontent-length: " +
                           std::to_string(c.body.size()) + "\r\ncontent-disposition: attachment; filename=\"" + c.name +
                           "\"\r\naccess-control-allow-origin: *\r\nx-content-type-options: nosniff\r\n"
                           "connection: close\r\n\r\n");
  }
}

TEST_F(ReleaseRoutes, BootstrapArchivesByUuidOnly) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  write_file(dir_.path() / "sync-bootstrap" / (id + ".zip"), "PK-archive");
  write_file(dir_.path() / "outside.zip", "secret");
  const std::string pipe = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  ::mkfifo((dir_.path() / "sync-bootstrap" / (pipe + ".zip")).c_str(), 0600);
  std::filesystem::create_symlink(dir_.path() / "outside.zip", dir_.path() / "sync-bootstrap" / (other + ".zip"));

  struct Case {
    std::string rest;
    int status;
    std::string body;
  } cases[] = {
      {id, 200, "PK-archive"},
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE8", 404, R"({"error":"File not found"})"},
      {other, 404, R"({"error":"File not found"})"},  // a link out of the folder
      {pipe, 404, R"({"error":"File not found"})"},   // not a regular file
      {"../outside", 400, R"({"error":"Invalid bootstrap snapshot id"})"},
      {id + "/x", 400, R"({"error":"Invalid bootstrap snapshot id"})"},
      {"", 400, R"({"error":"Invalid bootstrap snapshot id"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    HttpResponse r = serve_bootstrap_archive(dir_.path(), c.rest);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      ASSERT_TRUE(r.head.has_value());
      EXPECT_EQ(r.head->find("content-disposition"), std::string::npos);
      EXPECT_NE(r.head->find("content-type: application/zip\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavrin::http
