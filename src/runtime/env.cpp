/*
 * Parses dotenv text into key and value pairs, merges them into the process environment and reads
 * variables back from it. The parser walks a shrinking view of the text, one assignment a round,
 * and keeps a line count for its errors. Loading parses the whole file before the first variable
 * is set, so a bad last line leaves the environment as it was.
 */
#include "runtime/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace gw {
namespace {

// Lines are split at '\n', so the '\r' of a CRLF file is still on the line and has to be trimmed
// here.
constexpr std::string_view kBlanks = " \t\r";

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

Failure LineError(std::size_t line_number, std::string_view what) {
  return Failure{"line " + std::to_string(line_number) + ": " + std::string(what)};
}

// Reads a quoted value starting at text[0] (the quote); returns the value and the rest of the text.
Result<std::pair<std::string, std::string_view>> ReadQuoted(std::string_view text) {
  // Needs a non-empty text: the caller has already seen a quote at its start.
  const char quote = text[0];
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return std::pair{value, text.substr(i + 1)};
    // Escapes count in double quotes alone; in single quotes a backslash is plain text, so 'a\'
    // ends at its second quote.
    if (quote == '"' && c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      switch (next) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        default:
          value += next;
          break;
      }
      continue;
    }
    value += c;
  }
  // Newlines are part of the value, so a forgotten closing quote runs on to the next such quote or
  // to the end of the text.
  return Failure{"unterminated quoted value"};
}

// System error texts start with a capital; ours are lower-case throughout.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Result<EnvAssignments> ParseDotEnv(std::string_view text) {
  EnvAssignments assignments;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A quoted value may span lines: hand the parser everything from here on.
    std::string_view rest =
        end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    std::string_view content = Trim(line, kBlanks);
    if (content.empty() || content[0] == '#') {
      text = rest;
      continue;
    }
    // The prefix needs its blank: "export=1" sets a variable named export.
    if (content.starts_with("export ") || content.starts_with("export\t")) {
      content = Trim(content.substr(7), kBlanks);
    }
    const auto equals = content.find('=');
    if (equals == std::string_view::npos) return LineError(line_number, "expected KEY=VALUE");
    const std::string_view key = Trim(content.substr(0, equals), kBlanks);
    if (key.empty()) return LineError(line_number, "empty variable name");
    for (char c : key) {
      if (!IsKeyChar(c)) return LineError(line_number, "invalid variable name");
    }

    // The value starts right after '=' in the original text, so quoted values can run on.
    const std::size_t value_offset =
        static_cast<std::size_t>(content.data() - text.data()) + equals + 1;
    // The pointer difference works because content is a view into text. For "  A=1" content starts
    // at 2 and '=' is at 1 within it, so the value starts at 4.
    std::string_view after = text.substr(value_offset);
    // A newline is not skipped: an empty "A=" must not take the next line's quoted text as its
    // value.
    const auto lead = after.find_first_not_of(" \t");
    after = lead == std::string_view::npos ? std::string_view{} : after.substr(lead);

    std::string value;
    if (!after.empty() && (after[0] == '"' || after[0] == '\'')) {
      auto quoted = ReadQuoted(after);
      if (!quoted) return LineError(line_number, quoted.error());
      value = std::move(quoted->first);
      std::string_view tail = quoted->second;
      const auto tail_end = tail.find('\n');
      const std::string_view tail_line = Trim(tail.substr(0, tail_end), kBlanks);
      if (!tail_line.empty() && tail_line[0] != '#') {
        return LineError(line_number, "unexpected text after quoted value");
      }
      // Counts the newlines inside the quotes, so later errors name the right line: a value over
      // three lines adds two.
      for (char c :
           std::string_view(after.data(), static_cast<std::size_t>(tail.data() - after.data()))) {
        if (c == '\n') ++line_number;
      }
      // The rest found at the top may begin inside this value, so it is replaced by what follows
      // the closing quote's line.
      rest = tail_end == std::string_view::npos ? std::string_view{} : tail.substr(tail_end + 1);
    } else {
      std::string_view raw = after.substr(0, after.find('\n'));
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Without a blank before it '#' is part of the value: "a#b" stays whole, "a #b" becomes
        // "a".
        if (raw[i] == '#' && i > 0 && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = std::string(Trim(raw, kBlanks));
    }
    assignments.emplace_back(std::string(key), std::move(value));
    text = rest;
  }
  return assignments;
}

Status LoadDotEnv(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failure{"open " + path + ": " + LowerFirst(std::strerror(errno))};
  std::ostringstream contents;
  contents << file.rdbuf();
  // An empty file sets the fail bit of contents, not of file, so it passes here and parses to no
  // assignments.
  if (file.bad()) return Failure{"read " + path + ": " + LowerFirst(std::strerror(errno))};
  auto parsed = ParseDotEnv(contents.str());
  if (!parsed) return Failure{parsed.error()};
  // With overwrite off, the first of two assignments to one name wins. Changing the environment
  // can race with reads in other threads, so this belongs before they start.
  for (const auto& [key, value] : *parsed) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return Ok();
}

// Returns a copy, as a later change to the environment may invalidate the pointer. Callers can't
// tell an unset variable from an empty one.
std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string{} : std::string{value};
}

}  // namespace gw
