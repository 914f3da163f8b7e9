#pragma once

// Text helpers that every part of the fake qxserver's command set shares: reply tables, the word
// splitting of command lines and strict number parsing.

#include "tests/fakeserver/FakeState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qxfake {

// A reply field: tabs and line ends become blanks (a field never holds one of its own).
std::string field(const std::string& text);
// A reply row: its fields joined by tabs.
std::string joinRow(const Row& row);
// A reply table: the header line, then one line per row.
std::string table(const std::string& header, const std::vector<Row>& rows);
// Splits off the first blank-separated word of `rest`; `rest` keeps what follows the blank.
std::string nextWord(std::string& rest);
// The whole text as a number; nothing for anything else (no partial reads).
std::optional<long> parseInt(const std::string& text);
std::optional<float> parseFloat(const std::string& text);
// A signed notice field, big-endian.
std::string be32s(int32_t value);
// Seconds since the epoch.
int64_t now();

} // namespace qxfake
