// The one place that sees both the service and the handlers: the route table, with the
// middleware around every route.
#pragma once

#include "runtime/settings.h"
#include "service/router.h"

namespace gw::app {

void SetupRoutes(service::Router& router, const Settings& settings);

}  // namespace gw::app
