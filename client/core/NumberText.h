#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>

// Numbers as the server and the library write them into text: read from the front, the way C's atoi and
// atof read, so that "5433x" is 5433 and "abc" is 0. Every place that reads such a number uses these.
namespace qx {

// The leading integer of a text: white space skipped, an optional sign, the digits up to the first other
// character; 0 when there are none; clamped to the 64-bit range.
qint64 intValueOf(QStringView text);
inline qint64 intValueOf(const QString& text)
{
    return intValueOf(QStringView(text));
}
qint64 intValueOf(const QVariant& value);

// The longest leading decimal number of a text (white space skipped, optional sign, fraction and
// exponent); 0 when there is none.
float floatValueOf(QStringView text);
inline float floatValueOf(const QString& text)
{
    return floatValueOf(QStringView(text));
}

} // namespace qx
