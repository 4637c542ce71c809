// Registration of the providers layer's commands.
#include "providers/providers.h"

#include "providers/cloud_proxy.h"
#include "providers/connection_test.h"

namespace tavrin::providers {

void register_commands(commands::CommandRegistry& r) {
  register_connection_test_commands(r);
  register_cloud_proxy_commands(r);
}

}  // namespace tavrin::providers
