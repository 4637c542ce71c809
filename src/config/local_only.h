// The local-only URL rule: in local-only mode a model endpoint must resolve
// to loopback addresses only, so nothing leaves the machine.
#pragma once

#include <string_view>

#include "common/status.h"

namespace tavrin::config {

// Parses `url`, requires a host, resolves host and port (80 when none is
// given) and succeeds only when every resolved address is a loopback
// address. Blocking: name resolution may take as long as the resolver does.
Status validate_local_only_url(std::string_view url);

}  // namespace tavrin::config
