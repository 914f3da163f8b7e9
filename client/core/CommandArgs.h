#pragma once

#include <QString>

namespace qx {

// Every value that reaches a server command from outside (operator text, metadata, the pasteboard,
// the database) goes through these, so that one line stays one command.

// The text with CR, LF and NUL removed.
QString commandArg(const QString& text);
// True when the text holds no CR, LF or NUL.
bool isSingleLine(const QString& text);
// An item's UID as the wire writes it: eight lower-case hexadecimal digits.
QString uid8(quint32 uid);
// A number formatted from a parsed value, never from outside text.
QString numberArg(qint64 value);
QString numberArg(double value, int decimals);
// A single-precision value as the server's float text: at most 7 significant digits, no trailing zeros,
// never a locale's separators ("180", "90.5", "-90"); 0 for a value that is not finite, and never "-0".
QString floatText(float value);

} // namespace qx
