// The process environment: reading variables and merging a `.env` file into it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace gw {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses dotenv text: KEY=VALUE lines, blank lines and # comments, an optional `export ` prefix,
// single-quoted (literal) and double-quoted (with \n, \t, \", \\ escapes) values, and unquoted
// values with trailing ` # comment` removed. A malformed line fails the whole text.
Result<EnvAssignments> ParseDotEnv(std::string_view text);

// Reads and parses the file, then sets each variable not already present in the environment.
// On any failure nothing is set and the error says why.
Status LoadDotEnv(const std::string& path);

// The variable's value; empty when unset.
std::string GetEnv(const char* name);

}  // namespace gw
