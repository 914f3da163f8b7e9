// Time text: durations written as [D:]H:MM:SS-style fields and typed times read back.
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

QString text(float seconds, bool tenths)
{
    TimeFormatConverter c;
    c.setSeconds(seconds);
    return c.getTimeString(tenths);
}

float seconds(const QString& s)
{
    TimeFormatConverter c;
    c.setString(s);
    return c.getSeconds();
}

TEST(TimeText, Writing)
{
    struct Case {
        float seconds;
        bool tenths;
        const char* text;
    };
    const Case cases[] = {
        {0, false, "0:00"},
        {0, true, "0:00.0"},
        {5, false, "0:05"},
        {65, false, "1:05"},
        {600, false, "10:00"},
        {3599, false, "59:59"},
        {3600, false, "1:00:00"},
        {3661.5f, true, "1:01:01.5"},
        {86400 + 3600 + 60 + 1, false, "1:01:01:01"},
        {86400, false, "1:00:00:00"},
        {-90, false, "-1:30"},
        {-5, false, "-0:05"},
        {-0.0f, false, "0:00"},
        {59.95f, true, "0:59.9"}, // tenths are cut, never rounded
        {0.99f, false, "0:00"},
        {3932160, false, "0:00"}, // 65536 minutes: the minute count wraps
        {3932160 + 61, false, "1:01"},
        {3932100, false, "45:12:15:00"}, // 65535 minutes
        {1e12f, false, "7:02:40:24"},    // huge: whole seconds and minutes taken modulo, no overflow
        {-1e30f, true, "-0:00.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.seconds, c.tenths), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(TimeText, NonFiniteValuesWriteZero)
{
    EXPECT_EQ(text(std::numeric_limits<float>::quiet_NaN(), true), "0:00.0");
    EXPECT_EQ(text(std::numeric_limits<float>::infinity(), false), "0:00");
    EXPECT_EQ(text(-std::numeric_limits<float>::infinity(), false), "0:00");
}

TEST(TimeText, Reading)
{
    struct Case {
        QString text;
        float seconds;
    };
    const Case cases[] =
        {
            {"1:02:03", 3723},      {"1:30.5", 90.5f}, {"-1:30", -90},
            {"1:-30", -90},         {"-0:05", 5}, // minus zero is not below zero
            {"1:00:00:00", 216000},               // every field counts sixty of the next: no day field
            {"MM:SS", 0},           {"HH:MM:SS", 0},   {"", 0},
            {"  42", 42},           {"7abc", 7},       {"1e2", 100},
            {".5", 0.5f},           {"3:", 180},       {":", 0},
            {"+2:00", 120},
        };
    for (const Case& c : cases)
        EXPECT_EQ(seconds(c.text), c.seconds) << c.text.toStdString();
    EXPECT_EQ(seconds(QString()), 0);
}

TEST(TimeText, HugeTypedValuesStayDefined)
{
    EXPECT_TRUE(std::isinf(seconds("1e39")));
    EXPECT_EQ(text(seconds("1e39"), false), "0:00");
    const float big = seconds(QString("9:").repeated(40) + "9");
    EXPECT_TRUE(std::isinf(big) || big > 1e30f);
}

TEST(TimeText, WritingThenReadingGivesTheValueBack)
{
    for (float v : {0.f, 5.f, 65.f, 3599.f, 3600.f, 7325.f, -90.f, -3661.f})
        EXPECT_EQ(seconds(text(v, false)), v) << v;
}

} // namespace

// Numbers in server and library text are read from the front, as C's atoi and atof read them.
TEST(NumberText, LeadingNumbersAreRead)
{
    struct Case {
        const char* text;
        qint64 integer;
        float real;
    };
    const Case cases[] = {
        {"5433", 5433, 5433.0f},     {"5433x", 5433, 5433.0f},   {"  12 ", 12, 12.0f},
        {"-7.5s", -7, -7.5f},        {"+3", 3, 3.0f},            {"abc", 0, 0.0f},
        {"", 0, 0.0f},               {"1e3", 1, 1000.0f},        {"2.5e", 2, 2.5f},
        {"99999999999999999999999", LLONG_MAX, 1e23f},           {"-99999999999999999999999", LLONG_MIN, -1e23f},
        {"٣", 0, 0.0f}, // digits of other scripts are not numbers here
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(qx::intValueOf(text), c.integer) << c.text;
        EXPECT_FLOAT_EQ(qx::floatValueOf(text), c.real) << c.text;
    }
    EXPECT_EQ(qx::intValueOf(QVariant(QStringLiteral("42 dB"))), 42);
}
