/*
 * Builds replies from the inside out: table() joins rows made by joinRow(), which cleans every
 * cell with field(), so no cell can break the layout. Command lines go the other way: nextWord()
 * takes words off the front, and the number parsers accept a text whole or return nothing.
 */
#include "tests/fakeserver/FakeText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace qxfake {

std::string field(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::string joinRow(const Row& row)
{
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0)
            line += '\t';
        line += field(row[i]);
    }
    return line;
}

std::string table(const std::string& header, const std::vector<Row>& rows)
{
    std::string out = header;
    for (const Row& row : rows)
        out += "\n" + joinRow(row);
    return out;
}

// Splits off the first blank-separated word of `rest`; `rest` keeps what follows the blank.
std::string nextWord(std::string& rest)
{
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string::npos) {
        rest.clear();
        return std::string();
    }
    size_t end = rest.find(' ', start);
    std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops just one blank, so a value's further leading blanks survive in `rest`.
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    return word;
}

std::optional<long> parseInt(const std::string& text)
{
    long value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops early and an overflow sets `ec`; both are refused.
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<float> parseFloat(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    float value = std::strtof(text.c_str(), &end);
    // strtof also accepts "nan" and "inf" and turns "1e99" into infinity, so the finite check is
    // needed too.
    if (end != text.c_str() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string be32s(int32_t value)
{
    return be32(static_cast<uint32_t>(value));
}

int64_t now()
{
    return static_cast<int64_t>(std::time(nullptr));
}
} // namespace qxfake
