#pragma once

#include <cstddef>
#include <string>

#include "db/value.h"

// The text of a date-time written without printf, for answers that carry
// thousands of them.
namespace talent::db {

// Room for the longest text WriteDateTime writes (fields far out of range).
inline constexpr size_t kDateTimeTextMax = 80;

// Writes DateTime::ToString's text into `out` (kDateTimeTextMax bytes of
// room) and returns its length; 0 for the zero date-time.
size_t WriteDateTime(const DateTime& dt, char* out);

// The same text appended to `out`.
void AppendDateTime(std::string& out, const DateTime& dt);

}  // namespace talent::db
