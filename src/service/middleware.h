// The middleware every request passes, in this order: request logger, recovery, CORS.
#pragma once

#include "service/router.h"

namespace gw::service {

// Logs each finished request with its final status and elapsed time (a streamed reply counts to
// its last frame), or its collected errors. 302 and 404 replies are not logged.
boost::asio::awaitable<void> RequestLogger(http::Exchange& exchange, const Handler& next);

// Turns an exception escaping a handler into status 500 with an empty body and a report on
// standard error, so one faulty request never takes the process down.
boost::asio::awaitable<void> Recovery(http::Exchange& exchange, const Handler& next);

// Any origin, with credentials; preflight requests are answered here with 204.
boost::asio::awaitable<void> Cors(http::Exchange& exchange, const Handler& next);

std::vector<Middleware> DefaultMiddleware();

}  // namespace gw::service
