// The GET /health report.
#pragma once

#include <filesystem>
#include <vector>

#include "common/json.h"
#include "dispatch/features.h"
#include "http/auth.h"

namespace tavrin::http {

// Declares the health report's version string and its builder, which tries a write in the data
// directory on each call.
inline constexpr const char* kAppVersion = "0.2.0";

json health_report(const std::filesystem::path& data_dir, const AuthState& auth,
                   const std::vector<dispatch::FeatureGroup>& disabled);

}  // namespace tavrin::http
