#include "client/browser/RowDecoration.h"

#include "client/browser/DateRange.h"
#include "client/browser/browseItem.h"
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"

#include <QHash>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace {

const QString kDisplay = QStringLiteral("Display");

} // namespace

float durationSeconds(QStringView text)
{
    // The plain decimals the databases write durations as ("213", "213.4", "-5.25"; 15 digits at most) are
    // read here without floatValueOf()'s copies: such a number is an integer that a double holds exactly
    // over an exact power of ten, so the one division rounds as the full conversion does.
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const qsizetype n = text.size();
    qsizetype i = n > 0 && text[0] == u'-' ? 1 : 0;
    const bool negative = i == 1;
    quint64 mantissa = 0;
    int digits = 0, fraction = 0;
    bool point = false;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            mantissa = mantissa * 10 + (c - u'0');
            ++digits;
            fraction += point;
        } else if (c == u'.' && !point && digits > 0) {
            point = true;
        } else {
            return qx::floatValueOf(text);
        }
    }
    if (digits == 0 || digits > 15 || (point && fraction == 0))
        return qx::floatValueOf(text);
    const double value = double(mantissa) / kPowers[fraction];
    return float(negative ? -value : value);
}

namespace {

// What a duration's text (TimeFormatConverter::getTimeString without tenths) is made of: the sign, the
// whole seconds and the whole minutes of the value, a value that is no finite number counting 0. Values
// with the same parts have the same text, so a list by duration writes one per second it spans.
struct DurationParts {
    bool negative = false;
    double seconds = 0;
    double minutes = 0;

    explicit DurationParts(float value)
    {
        if (!std::isfinite(value))
            value = 0.0f;
        const float v = std::fabs(value);
        negative = value < 0.0f;
        seconds = std::trunc(double(v));
        minutes = std::trunc(double(v / 60.0f));
    }
    bool operator==(const DurationParts&) const = default;
};

size_t qHash(const DurationParts& p, size_t seed = 0)
{
    return qHashMulti(seed, p.negative, p.seconds, p.minutes);
}

} // namespace

void prefixDuration(QxTable& rows)
{
    const int dur = rows.column(u"ItemDur");
    if (dur < 0)
        return;
    const int display = rows.addColumn(kDisplay);
    TimeFormatConverter converter;
    // Durations repeat across a list, and a list by duration has them side by side: a row with the same
    // duration text as the row before takes its prefix unread, one with the same parts takes it unwritten,
    // and each text is written once.
    QHash<DurationParts, QString> texts;
    QString lastDuration, prefix;
    DurationParts lastParts(0.0f);
    bool first = true;
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& duration = rows.text(r, dur);
        if (first || duration != lastDuration) {
            lastDuration = duration;
            const float seconds = durationSeconds(duration);
            const DurationParts parts(seconds);
            if (first || !(parts == lastParts)) {
                lastParts = parts;
                auto text = texts.constFind(parts);
                if (text == texts.cend()) {
                    converter.setSeconds(seconds);
                    text = texts.insert(parts, converter.getTimeString(false) + QStringLiteral("--"));
                }
                prefix = *text;
            }
            first = false;
        }
        // The decorated text at its final size, in one allocation.
        QString& cell = rows.cell(r, display);
        QString decorated(prefix.size() + cell.size(), Qt::Uninitialized);
        std::memcpy(decorated.data(), prefix.constData(), size_t(prefix.size()) * sizeof(QChar));
        std::memcpy(decorated.data() + prefix.size(), cell.constData(), size_t(cell.size()) * sizeof(QChar));
        cell = std::move(decorated);
    }
}

void prefixTrack(QxTable& rows)
{
    const int track = rows.column(u"Track");
    const int display = rows.addColumn(kDisplay);
    const QString none = QStringLiteral("0--");
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& text = rows.text(r, track);
        QString& cell = rows.cell(r, display);
        cell.prepend(text.isEmpty() ? none : text + QStringLiteral("--"));
    }
}

void postfixCount(QxTable& rows)
{
    const int count = rows.column(u"rowCount");
    if (count < 0)
        return;
    const int display = rows.addColumn(kDisplay);
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& text = rows.text(r, count);
        if (text.isEmpty())
            continue;
        QString& cell = rows.cell(r, display);
        cell += QStringLiteral(" (") + text + u')';
    }
}

namespace {

// The text of a local date with a four-digit year, written once for the life of the process and handed
// out as raw data, as a string literal is: a date list's 100,000 Display cells then point at a few
// thousand texts without touching a reference count (an atomic operation per cell when the rows are
// decorated, and again when they are let go). A date's text depends on the date alone, whatever the zone.
// Past kMostShared dates (a library spanning millennia) texts are made one by one, as for other years.
QString sharedDateText(const std::tm& tm)
{
    static constexpr size_t kMostShared = 200000;
    static constexpr qsizetype kLength = 10; // "YYYY-MM-DD"
    const int year = tm.tm_year + 1900;
    if (year < 1000 || year > 9999 || tm.tm_yday < 0 || tm.tm_yday > 365)
        return localDateText(tm);
    struct Shared {
        std::mutex lock;
        std::unordered_map<int, const char16_t*> byDate;
        std::deque<std::array<char16_t, kLength>> texts; // never moved, never freed
    };
    static Shared* const shared = new Shared; // outlives every table that points into it
    const int key = year * 400 + tm.tm_yday;
    std::lock_guard hold(shared->lock);
    if (const auto it = shared->byDate.find(key); it != shared->byDate.end())
        return QString::fromRawData(reinterpret_cast<const QChar*>(it->second), kLength);
    QString text = localDateText(tm);
    if (text.size() != kLength || shared->byDate.size() >= kMostShared)
        return text;
    std::array<char16_t, kLength>& stored = shared->texts.emplace_back();
    std::memcpy(stored.data(), text.constData(), sizeof stored);
    shared->byDate.emplace(key, stored.data());
    return QString::fromRawData(reinterpret_cast<const QChar*>(stored.data()), kLength);
}

bool sameDate(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

bool localTime(qint64 time, std::tm& out)
{
    const std::time_t t = std::time_t(time);
    return localtime_r(&t, &out) != nullptr;
}

// The local dates of one fill's add times. The time line from the local midnight of the first time is cut
// into 24-hour windows, and a window is looked at when a time first falls in it: its first and last second
// give its date, or its two dates and the second the later one starts. After that a row's date is an
// index and a comparison, whatever the order of the rows: no calendar work per row. The few windows in
// which the zone changes its offset (twice a year where there is summer time), and those the calendar
// cannot show, have their times asked one by one.
class AddedDays {
public:
    // The windows stay in a flat table while they span a few per row (six years of add times are about
    // 2,200); a time far outside them (a date centuries away) gets its window from a hash.
    explicit AddedDays(qsizetype rows) : m_limit(qint64(rows) * 2 + 1024) {}

    // The text of the time's local date; a null text when the calendar cannot show it.
    QString text(qint64 time)
    {
        if (!m_based) {
            // The first time's local midnight, or the time itself when the calendar cannot show it.
            std::tm tm{};
            const qint64 intoDay = localTime(time, tm) ? tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec : 0;
            m_base = time >= std::numeric_limits<qint64>::min() + intoDay ? time - intoDay : time;
            m_based = true;
        }
        qint64 index;
        if (qint64 since; !__builtin_sub_overflow(time, m_base, &since)) {
            index = since / kDay - (since % kDay < 0 ? 1 : 0);
        } else {
            const __int128 wide = __int128(time) - m_base;
            index = qint64(wide / kDay - (wide % kDay < 0 ? 1 : 0));
        }
        Window& w = window(index);
        if (w.before == kUnknown)
            look(w, __int128(m_base) + __int128(index) * kDay);
        if (w.before == kOneByOne)
            return localDateText(time);
        return m_texts[size_t(time < w.split ? w.before : w.after)];
    }

private:
    static constexpr qint64 kDay = 86400;
    static constexpr int kUnknown = -1;
    static constexpr int kOneByOne = -2;

    struct Window {
        qint64 split = 0; // the first second of the later date
        int before = kUnknown;
        int after = kUnknown;
    };

    Window& window(qint64 index)
    {
        const qint64 size = qint64(m_flat.size());
        if (index >= m_first && index < m_first + size)
            return m_flat[size_t(index - m_first)];
        const qint64 low = size ? std::min(index, m_first) : index;
        const qint64 high = size ? std::max(index, m_first + size - 1) : index;
        if (high - low >= m_limit)
            return m_scattered[index];
        // Grown with room to spare on the side of the new window, within the limit.
        const qint64 grown = std::min(m_limit, std::max(high - low + 1, size * 2));
        const qint64 first = index < m_first || !size ? high - grown + 1 : low;
        std::vector<Window> table(static_cast<size_t>(grown));
        for (qint64 i = 0; i < size; ++i)
            table[size_t(m_first + i - first)] = m_flat[size_t(i)];
        m_flat = std::move(table);
        m_first = first;
        return m_flat[size_t(index - m_first)];
    }

    void look(Window& w, __int128 windowStart)
    {
        w.before = kOneByOne;
        if (windowStart < std::numeric_limits<qint64>::min() ||
            windowStart > std::numeric_limits<qint64>::max() - (kDay - 1))
            return;
        const qint64 start = qint64(windowStart);
        const qint64 last = start + (kDay - 1);
        std::tm first{}, end{};
        if (!localTime(start, first) || !localTime(last, end))
            return;
        const int before = textIndex(first);
        const int after = textIndex(end);
        if (before < 0 || after < 0)
            return;
        // Only a window under one offset from UTC is kept: its local clock runs on evenly, so its seconds
        // fall on one date, or on two with the later one starting at its midnight. Where the clock is set
        // back across midnight, a date comes twice; such a window is read one time at a time.
        if (first.tm_gmtoff != end.tm_gmtoff || first.tm_isdst != end.tm_isdst)
            return;
        if (sameDate(first, end)) {
            w.split = last + 1;
        } else {
            const qint64 split = last - (end.tm_hour * 3600 + end.tm_min * 60 + end.tm_sec);
            std::tm at{}, justBefore{};
            if (!(split > start && localTime(split, at) && localTime(split - 1, justBefore) &&
                  sameDate(at, end) && sameDate(justBefore, first)))
                return;
            w.split = split;
        }
        w.after = after;
        w.before = before;
    }

    // The date's text, written once however many windows and rows share it; -1 when it cannot be written.
    int textIndex(const std::tm& tm)
    {
        const qint64 key = qint64(tm.tm_year) * 400 + tm.tm_yday;
        const auto it = m_indexOfDate.constFind(key);
        if (it != m_indexOfDate.cend())
            return *it;
        QString text = sharedDateText(tm);
        if (text.isNull())
            return -1;
        m_texts.push_back(std::move(text));
        const int index = int(m_texts.size() - 1);
        m_indexOfDate.insert(key, index);
        return index;
    }

    const qint64 m_limit;
    bool m_based = false;
    qint64 m_base = 0;
    qint64 m_first = 0; // the window index of m_flat's first entry
    std::vector<Window> m_flat;
    std::unordered_map<qint64, Window> m_scattered;
    std::vector<QString> m_texts;
    QHash<qint64, int> m_indexOfDate;
};

} // namespace

void displayAddedDate(QxTable& rows)
{
    const int added = rows.column(u"Added");
    const int display = rows.addColumn(kDisplay);
    tzset(); // the zone as it is now, once for all rows
    AddedDays days(rows.rowCount());
    // Add times read from an integer field come with their numbers; others are read from their texts.
    const std::span<const qint64> numbers = rows.integers(added);
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& addedText = rows.text(r, added);
        const std::optional<qint64> time =
            size_t(r) < numbers.size() ? std::optional<qint64>(numbers[size_t(r)]) : wholeInteger(addedText);
        QString date = time ? days.text(*time) : QString();
        rows.cell(r, display) = date.isNull() ? addedText : std::move(date);
    }
}
