/*
 * Formats text and numbers as pieces of single-line server commands; each function works on its
 * argument alone and keeps no state.
 */
#include "client/core/CommandArgs.h"

#include <cmath>

namespace qx {

QString commandArg(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            continue;
        out.append(c);
    }
    return out;
}

bool isSingleLine(const QString& text)
{
    for (QChar c : text)
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            return false;
    return true;
}

QString uid8(quint32 uid)
{
    // Zero padding to width 8 in base 16: 255 becomes "000000ff".
    return QStringLiteral("%1").arg(uid, 8, 16, QLatin1Char('0'));
}

QString numberArg(qint64 value)
{
    return QString::number(value);
}

QString numberArg(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString floatText(float value)
{
    // Negative zero compares equal to 0.0f, so it also leaves here as "0".
    if (!std::isfinite(value) || value == 0.0f)
        return QStringLiteral("0");
    // QString::number is locale-independent.
    return QString::number(double(value), 'g', 7);
}

} // namespace qx
