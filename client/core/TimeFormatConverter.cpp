#include "client/core/TimeFormatConverter.h"

#include <QStringList>
#include <cmath>
#include <cstdlib>

namespace {

// Whole part of a non-negative finite value, reduced modulo `modulus` without leaving the range of
// the floating-point type (so huge values stay defined).
unsigned wholeModulo(double v, double modulus)
{
    return unsigned(std::fmod(std::trunc(v), modulus));
}

// The leading decimal number of a field, read the way a typed time field is read: white space skipped,
// then an optional sign, digits, a fraction and an exponent; 0 when there is no number.
float leadingNumber(QStringView field)
{
    qsizetype i = 0;
    while (i < field.size() && field[i].isSpace())
        ++i;
    const qsizetype start = i;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    while (i < field.size() && field[i] >= u'0' && field[i] <= u'9') {
        ++i;
        ++digits;
    }
    if (i < field.size() && field[i] == u'.') {
        ++i;
        while (i < field.size() && field[i] >= u'0' && field[i] <= u'9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0.0f;
    if (i < field.size() && (field[i] == u'e' || field[i] == u'E')) {
        qsizetype j = i + 1;
        if (j < field.size() && (field[j] == u'+' || field[j] == u'-'))
            ++j;
        if (j < field.size() && field[j] >= u'0' && field[j] <= u'9') {
            while (j < field.size() && field[j] >= u'0' && field[j] <= u'9')
                ++j;
            i = j;
        }
    }
    const QByteArray number = field.mid(start, i - start).toLatin1();
    return std::strtof(number.constData(), nullptr);
}

} // namespace

QString TimeFormatConverter::getTimeString(bool withTenths) const
{
    const float value = std::isfinite(m_seconds) ? m_seconds : 0.0f;
    const float v = std::fabs(value);

    const unsigned s = wholeModulo(v, 60.0);
    const unsigned t = wholeModulo(double(v) * 10.0, 10.0);
    const unsigned m = wholeModulo(double(v / 60.0f), 65536.0);
    const unsigned minutes = m % 60;
    const unsigned hours = (m / 60) % 24;
    const unsigned days = (m / 60) / 24;

    QString out;
    if (value < 0.0f)
        out += u'-';
    bool larger = false;
    auto field = [&](unsigned n) {
        if (larger)
            out += QStringLiteral(":%1").arg(n, 2, 10, QChar(u'0'));
        else
            out += QString::number(n);
        larger = true;
    };
    if (days != 0)
        field(days);
    if (hours != 0 || larger)
        field(hours);
    field(minutes); // also the single 0 when it comes first
    out += QStringLiteral(":%1").arg(s, 2, 10, QChar(u'0'));
    if (withTenths)
        out += u'.' + QString::number(t);
    return out;
}

void TimeFormatConverter::setString(const QString& text)
{
    m_seconds = 0.0f;
    if (text.isNull())
        return;
    bool negative = false;
    float value = 0.0f;
    for (QStringView field : QStringView(text).split(u':')) {
        float f = leadingNumber(field);
        if (f < 0.0f) {
            negative = true;
            f = -f;
        }
        value = value * 60.0f + f;
    }
    m_seconds = negative ? -value : value;
}
