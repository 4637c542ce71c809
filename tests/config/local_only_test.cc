// The local-only URL rule. Only address literals and "localhost" are used,
// so no name lookup leaves the machine.
#include "config/local_only.h"

#include <gtest/gtest.h>

namespace tavrin::config {
namespace {

TEST(ValidateLocalOnlyUrl, AcceptsLoopbackOnly) {
  // Starts with the ")" that closes the address, so a row only supplies the text up to that
  // address.
  const std::string kStrict = "). Local-Only mode strictly forbids external or private LAN networks.";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted; ending in '*': prefix
  } cases[] = {
      {"http://127.0.0.1:11434/v1", ""},
      {"http://127.8.9.10", ""},
      {"https://[::1]:8443/api", ""},
      {"http://localhost:1234", ""},
      {"http://10.0.0.5/v1", "Host '10.0.0.5' resolved to a non-loopback IP (10.0.0.5" + kStrict},
      {"http://192.168.1.2:8080", "Host '192.168.1.2' resolved to a non-loopback IP (192.168.1.2" + kStrict},
      {"http://[::ffff:127.0.0.1]/",
       "Host '[::ffff:127.0.0.1]' resolved to a non-loopback IP (::ffff:127.0.0.1" + kStrict},
      {"http://0.0.0.0:80", "Host '0.0.0.0' resolved to a non-loopback IP (0.0.0.0" + kStrict},
      {"file:///etc/passwd", "URL missing host"},
      {"no scheme at all", "Invalid URL: *"},
      {"", "Invalid URL: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status st = validate_local_only_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else if (c.error.ends_with('*')) {
      // Cuts the '*' off first: "Invalid URL: *" checks for "Invalid URL: " and leaves the detail
      // after it open.
      EXPECT_TRUE(st.message().starts_with(c.error.substr(0, c.error.size() - 1))) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrin::config
