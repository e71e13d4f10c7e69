// File names as the reports and messages show them: never a byte that moves
// the cursor, clears the screen or breaks a line, and in JSON never two
// names alike.
#pragma once

#include <string>
#include <string_view>

namespace rom::cli {

// `name` with each control character (0x00-0x1F) and DEL (0x7F) as `\xNN`.
std::string shown_name(std::string_view name);

// `name` as the text of a JSON string: as it is where it is UTF-8 and holds
// no `\x`; otherwise with each backslash doubled and each byte that is not
// part of a UTF-8 character as `\xNN`, so that no two names are shown alike.
std::string json_name(std::string_view name);

}  // namespace rom::cli
