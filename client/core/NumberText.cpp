/*
 * Reads the number at the front of a text by walking an index over it, so trailing text never
 * makes a read fail. The integer reader builds its value digit by digit; the float reader only
 * measures the number's extent and leaves the conversion to Qt.
 */
#include "client/core/NumberText.h"

#include <QByteArray>
#include <QString>
#include <climits>

namespace qx {

qint64 intValueOf(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    qint64 v = 0;
    for (; i < n && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        const int d = text.at(i).unicode() - u'0';
        // Tested before multiplying, so v never overflows: with v at 922337203685477580 a next
        // digit 7 still fits, while 8 returns the limit of the sign's side.
        if (v > (LLONG_MAX - d) / 10)
            return negative ? LLONG_MIN : LLONG_MAX;
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

qint64 intValueOf(const QVariant& value)
{
    return intValueOf(value.toString());
}

float floatValueOf(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i).isSpace())
        ++i;
    const qsizetype start = i;
    if (i < n && (text.at(i) == u'-' || text.at(i) == u'+'))
        ++i;
    qsizetype digits = 0;
    // isDigit() also accepts digits of other scripts, hence the ASCII bound.
    while (i < n && text.at(i).isDigit() && text.at(i).unicode() < 128)
        ++i, ++digits;
    if (i < n && text.at(i) == u'.') {
        ++i;
        while (i < n && text.at(i).isDigit() && text.at(i).unicode() < 128)
            ++i, ++digits;
    }
    if (digits == 0)
        return 0.0f;
    qsizetype end = i;
    if (i < n && (text.at(i) == u'e' || text.at(i) == u'E')) {
        qsizetype j = i + 1;
        if (j < n && (text.at(j) == u'-' || text.at(j) == u'+'))
            ++j;
        qsizetype expDigits = 0;
        while (j < n && text.at(j).isDigit() && text.at(j).unicode() < 128)
            ++j, ++expDigits;
        // An exponent counts only with digits: "1.5e+x" is read as 1.5.
        if (expDigits)
            end = j;
    }
    bool ok = false;
    const double d = text.mid(start, end - start).toLatin1().toDouble(&ok);
    return ok ? float(d) : 0.0f;
}

} // namespace qx
