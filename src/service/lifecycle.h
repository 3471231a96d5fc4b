// Whether the process is shutting down: read by the readiness probe and by connections, which
// then answer with "Connection: close".
#pragma once

namespace gw::service {

bool IsDraining();
void BeginDraining();

}  // namespace gw::service
