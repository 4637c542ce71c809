// The local-only URL rule: in local-only mode a model endpoint must resolve
// to loopback addresses only, so nothing leaves the machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::config {

// What the check accepted: the host as the URL spells it (IPv6 literals in
// brackets) and the loopback addresses it resolved to, in resolver order
// (numeric text, IPv6 without brackets). Requests of local-only mode are
// pinned to these addresses, so a later DNS answer cannot move them.
struct LoopbackTarget {
  std::string host;
  std::vector<std::string> addresses;
};

// validate_local_only_url that also hands back what it accepted.
Result<LoopbackTarget> resolve_local_only_url(std::string_view url);

// Parses `url`, requires a host, resolves host and port (80 when none is
// given) and succeeds only when every resolved address is a loopback
// address. Blocking: name resolution may take as long as the resolver does.
Status validate_local_only_url(std::string_view url);

}  // namespace tavrin::config
