// What a pure step noticed and passed over, handed back for the caller to log (pure code writes no
// log): a fixed text, and the detail, which may be outside text and is escaped when logged.
#pragma once

#include <string>
#include <vector>

namespace gw {

struct Diagnostic {
  std::string what;
  std::string detail;
};
using Diagnostics = std::vector<Diagnostic>;

}  // namespace gw
