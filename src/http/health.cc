// Health report: how the server is protected and where it keeps its data.
#include "http/health.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace tavrin::http {

namespace {

// Builds the health report as one JSON object from the auth settings, TAVRIN_DOMAIN and the state
// of the data directory. Writability is tested by really writing a small file there; the flush
// matters, since a full disk may show only once buffered bytes go out. Failing to remove the file
// does not change the result.
bool probe_writable(const std::filesystem::path& dir) {
  std::filesystem::path probe = dir / ".tavrin-health-write-test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "ok";
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return true;
}

}  // namespace

json health_report(const std::filesystem::path& data_dir, const AuthState& auth,
                   const std::vector<dispatch::FeatureGroup>& disabled) {
  json r = json::object();
  bool auth_required = !auth.disabled;
  r["authRequired"] = auth_required;
  r["tokenConfigured"] = auth.token.has_value();
  // With no token configured, this is true exactly when authentication is required.
  r["tokenWeak"] = auth.token ? is_weak_token(*auth.token) : auth_required;
  const char* domain = std::getenv("TAVRIN_DOMAIN");
  // A value that is not UTF-8 becomes null, since nlohmann's dump throws on it by default; a blank
  // one is reported but expects no https.
  if (domain != nullptr && is_valid_utf8(domain)) {
    r["domain"] = std::string(domain);
    r["httpsExpected"] = !trim_unicode(domain).empty();
  } else {
    r["domain"] = nullptr;
    r["httpsExpected"] = false;
  }
  r["dataDir"] = utf8_lossy(data_dir.string());
  r["dataDirWritable"] = probe_writable(data_dir);
  std::error_code ec;
  (void)std::filesystem::status(data_dir / "tavrin.db", ec);
  r["databaseExists"] = !ec && std::filesystem::exists(data_dir / "tavrin.db", ec);
  json features = json::array();
  for (auto g : disabled) features.push_back(std::string(dispatch::feature_name(g)));
  r["disabledFeatures"] = std::move(features);
  r["ok"] = true;
  r["mode"] = "server";
  r["version"] = kAppVersion;
  r["appVersion"] = kAppVersion;
  r["protocolVersion"] = 1;
  return r;
}

}  // namespace tavrin::http
