#include "client/core/database.h"

#include "client/core/NumberText.h"
#include "client/core/storedQuery.h"
#include "platform/NotificationCenter.h"

#include <QByteArrayView>
#include <QHash>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dbi/dbi.h>
#include <dlfcn.h>
#include <iterator>
#include <limits>
#include <link.h>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace {

dbi_inst g_instance = nullptr;
bool g_started = false;
// Held around every opening and closing of a connection (libdbi keeps them in a shared list).
std::mutex g_dbiLock;
// Connections open right now (guarded by g_dbiLock); the shutdown waits for them.
int g_openConnections = 0;
std::condition_variable g_connectionClosed;
// How long the shutdown at quit waits for workers still talking to the database.
constexpr auto kShutdownWait = std::chrono::seconds(5);
std::atomic<QxTunnelValidator> g_tunnelValidator{nullptr};

const QString kDatabaseErr = QStringLiteral("databaseErr");
const QString kEncodeMark = QStringLiteral("[encode]");
const QString kValueSlot = QStringLiteral("[value:");
const QString kPrefix = QStringLiteral("[prefix]");
const QString kLocation = QStringLiteral("[loc-id]");
const QString kFingerprint = QStringLiteral("[fingerprint]");
const QString kMountList = QStringLiteral("[MountList]");

// Inside a statement being prepared, a value stands as kTokenOpen, its index, kTokenClose. Both are
// Unicode noncharacters, refused in statement text, so no rewriting step can touch or forge a value.
constexpr char16_t kTokenOpen = 0xFDD0;
constexpr char16_t kTokenClose = 0xFDD1;

enum class Driver { SQLite, PgSQL, MySQL, Other };

void postDatabaseError(const QString& message)
{
    qx::NotificationCenter::defaultCenter().post(kDatabaseErr, QVariant(message));
}

// A statement refused before it ran: the status says why, and so does the console.
std::optional<QxTable> refuseStatement(QxBatchStatus& status, const QString& why)
{
    status.failed = true;
    status.error = why;
    postDatabaseError(why);
    return std::nullopt;
}

// Decimal text of a count, appended without a temporary string (the batch writers call this per value).
void appendDecimal(QString& out, qint64 n)
{
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(QLatin1StringView(buf, qsizetype(res.ptr - buf)));
}

void appendToken(QString& out, qsizetype index)
{
    out += QChar(kTokenOpen);
    appendDecimal(out, index);
    out += QChar(kTokenClose);
}

QString token(int index)
{
    QString t;
    appendToken(t, index);
    return t;
}

// Appends the UTF-8 form of `in`, exactly as QString::toUtf8() writes it (a lone surrogate becomes "?"),
// into the buffer's spare room: a statement is encoded piece by piece without a temporary per piece.
void appendUtf8(QByteArray& out, QStringView in)
{
    const qsizetype start = out.size();
    out.resize(start + 3 * in.size());
    char* d = out.data() + start;
    const char16_t* s = in.utf16();
    const char16_t* const end = s + in.size();
    while (s < end) {
        const char16_t c = *s++;
        if (c < 0x80) {
            *d++ = char(c);
        } else if (c < 0x800) {
            *d++ = char(0xC0 | (c >> 6));
            *d++ = char(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c < 0xE000) {
            if (c < 0xDC00 && s < end && *s >= 0xDC00 && *s < 0xE000) {
                const char32_t u = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*s++) - 0xDC00);
                *d++ = char(0xF0 | (u >> 18));
                *d++ = char(0x80 | ((u >> 12) & 0x3F));
                *d++ = char(0x80 | ((u >> 6) & 0x3F));
                *d++ = char(0x80 | (u & 0x3F));
            } else {
                *d++ = '?';
            }
        } else {
            *d++ = char(0xE0 | (c >> 12));
            *d++ = char(0x80 | ((c >> 6) & 0x3F));
            *d++ = char(0x80 | (c & 0x3F));
        }
    }
    out.resize(d - out.data());
}

bool isIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

bool validPrefix(const QString& prefix)
{
    for (QChar c : prefix) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'))
            return false;
    }
    return true;
}

bool validLocation(const QString& location)
{
    if (location.isEmpty())
        return false;
    int i = location.startsWith(u'-') ? 1 : 0;
    if (i == location.size())
        return false;
    for (; i < location.size(); ++i) {
        if (location[i] < u'0' || location[i] > u'9')
            return false;
    }
    bool ok = false;
    location.toLongLong(&ok);
    return ok;
}

// Splits statement text into constant text with value tokens, and the values. Inline "[encode]" pairs
// become values; "[value:N]" slots refer to the given values.
bool parseValues(const QString& text, const QStringList& given, QString& skeleton, QStringList& values,
                 QString& error)
{
    auto constant = [&](QStringView piece) {
        for (QChar c : piece) {
            if (c.unicode() == kTokenOpen || c.unicode() == kTokenClose || c.unicode() == 0) {
                error = QStringLiteral("statement refused: its text holds a NUL or reserved character");
                return false;
            }
        }
        skeleton += piece;
        return true;
    };
    values = given;
    // Tokens are shorter than the marks and slots they stand for: the skeleton fits in the text's size.
    skeleton.reserve(text.size());
    qsizetype pos = 0;
    // The next mark and slot are looked for again only once passed (-1: none to the end), so that a
    // long batch of statements is read in one pass.
    qsizetype mark = -2, slot = -2;
    for (;;) {
        if (mark != -1 && mark < pos)
            mark = text.indexOf(kEncodeMark, pos);
        if (slot != -1 && slot < pos)
            slot = text.indexOf(kValueSlot, pos);
        if (mark < 0 && slot < 0)
            return constant(QStringView(text).mid(pos));
        if (mark >= 0 && (slot < 0 || mark < slot)) {
            if (!constant(QStringView(text).mid(pos, mark - pos)))
                return false;
            const qsizetype close = text.indexOf(kEncodeMark, mark + kEncodeMark.size());
            if (close < 0) { // a mark without a partner is dropped
                pos = mark + kEncodeMark.size();
                continue;
            }
            values << text.mid(mark + kEncodeMark.size(), close - mark - kEncodeMark.size());
            appendToken(skeleton, values.size() - 1);
            pos = close + kEncodeMark.size();
        } else {
            if (!constant(QStringView(text).mid(pos, slot - pos)))
                return false;
            const qsizetype end = text.indexOf(u']', slot);
            bool ok = false;
            const int n = end < 0 ? 0
                                  : QStringView(text)
                                        .mid(slot + kValueSlot.size(), end - slot - kValueSlot.size())
                                        .toInt(&ok);
            if (!ok || n < 1 || n > given.size()) {
                error = QStringLiteral("statement refused: it names a value that was not given (%1)")
                            .arg(text.mid(slot, end < 0 ? kValueSlot.size() : end - slot + 1));
                return false;
            }
            appendToken(skeleton, n - 1);
            pos = end + 1;
        }
    }
}

// Walks statement text, telling literal and comment regions apart from plain SQL.
struct SqlScanner {
    QStringView s;
    bool backslashEscapes;
    qsizetype i = 0;

    // Length of the quoted literal, quoted identifier or comment starting at i, or 0 for plain text.
    qsizetype skipLength() const
    {
        const char16_t u = s[i].unicode();
        if (u != u'\'' && u != u'"' && u != u'`' && u != u'-' && u != u'/')
            return 0; // most characters: decided without a call
        return skipLengthAt();
    }

    qsizetype skipLengthAt() const
    {
        const QChar c = s[i];
        if (c == u'\'' || c == u'"' || c == u'`') {
            qsizetype j = i + 1;
            while (j < s.size()) {
                if (backslashEscapes && s[j] == u'\\' && c != u'`') {
                    j += 2;
                    continue;
                }
                if (s[j] == c) {
                    if (j + 1 < s.size() && s[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    return j + 1 - i;
                }
                ++j;
            }
            return s.size() - i;
        }
        if (c == u'-' && i + 1 < s.size() && s[i + 1] == u'-') {
            const qsizetype end = s.indexOf(u'\n', i);
            return (end < 0 ? s.size() : end) - i;
        }
        if (c == u'/' && i + 1 < s.size() && s[i + 1] == u'*') {
            const qsizetype end = s.indexOf(QStringLiteral("*/"), i + 2);
            return (end < 0 ? s.size() : end + 2) - i;
        }
        return 0;
    }
};

// Calls `visit` with each word of `s` (a run of identifier characters) outside literals, quoted identifiers
// and comments, in order, until it returns false.
template <typename Visit> void forEachWord(QStringView s, bool backslashEscapes, Visit&& visit)
{
    SqlScanner sc{s, backslashEscapes};
    while (sc.i < s.size()) {
        if (const qsizetype skip = sc.skipLength()) {
            sc.i += skip;
            continue;
        }
        if (!isIdentChar(s[sc.i])) {
            ++sc.i;
            continue;
        }
        qsizetype end = sc.i;
        while (end < s.size() && isIdentChar(s[end]))
            ++end;
        if (!visit(s.mid(sc.i, end - sc.i)))
            return;
        sc.i = end;
    }
}

// Cuts text at each ";" that stands outside literals and comments (values are tokens by now). The
// pieces are views into `s`, put in `out` (emptied first).
void splitStatements(QStringView s, bool backslashEscapes, QList<QStringView>& out)
{
    out.clear();
    SqlScanner sc{s, backslashEscapes};
    qsizetype start = 0;
    while (sc.i < s.size()) {
        if (const qsizetype skip = sc.skipLength()) {
            sc.i += skip;
            continue;
        }
        if (s[sc.i] == u';') {
            out << s.mid(start, sc.i - start);
            start = sc.i + 1;
        }
        ++sc.i;
    }
    out << s.mid(start);
}

// True when `s` holds the placeholder `mark` (all of them begin with "[": most statements are passed
// over by a search for that one character).
bool containsPlaceholder(QStringView s, QStringView mark)
{
    for (qsizetype i = s.indexOf(u'['); i >= 0; i = s.indexOf(u'[', i + 1)) {
        if (s.mid(i).startsWith(mark))
            return true;
    }
    return false;
}

// One way a database may read statement text. A stored query that any of these readings takes for more
// than one statement is refused on every database alike, before a connection is made. This is only a
// first, cautious filter that keeps the refusal the same wherever the library lives: it guards nothing
// (no reading of ours can match each database's own); the database itself holds the text to one
// statement that only reads (storedQuery.h).
struct Lexing {
    bool backslashEscapes = false;   // "\" escapes the next character inside a quoted text
    bool brackets = false;           // "[...]" quotes a name
    bool hashComments = false;       // "#" begins a comment to the end of the line
    bool dollarQuotes = false;       // "$tag$ ... $tag$" quotes a text
    bool executableComments = false; // "/*!" and "/*M!" begin text that runs, not a comment
    bool nestedComments = false;     // "/*" inside a block comment opens one more level
};

constexpr Lexing kLexings[] = {
    {},
    {true, false, false, false, false, false},
    {false, true, false, false, false, false},
    {false, false, true, false, false, false},
    {false, false, false, true, false, false},
    {false, false, false, true, false, true},
    {true, false, true, false, true, false},
};

// The end of the block comment that opens at `i` ("/*"), past its "*/", or the text's end.
qsizetype blockCommentEnd(QStringView s, qsizetype i, bool nested)
{
    int depth = 0;
    for (qsizetype j = i; j + 1 < s.size(); ++j) {
        if (s[j] == u'/' && s[j + 1] == u'*') {
            if (depth == 0 || nested)
                ++depth;
            ++j;
        } else if (s[j] == u'*' && s[j + 1] == u'/') {
            if (--depth == 0)
                return j + 2;
            ++j;
        }
    }
    return s.size();
}

// What stands at `i` when it is not code: a quoted text, a comment, the opening of an executable comment
// (whose text runs, so it is read on as code) or a dollar-quoted text. `next` is the index after it;
// `content` says whether it counts as part of a statement.
struct NonCode {
    qsizetype next;
    bool content;
};

std::optional<NonCode> nonCodeAt(QStringView s, qsizetype i, const Lexing& lex)
{
    const qsizetype n = s.size();
    const QChar c = s[i];
    if (c == u'\'' || c == u'"' || c == u'`' || (lex.brackets && c == u'[')) {
        const bool bracket = c == u'[';
        const QChar close = bracket ? QChar(u']') : c;
        qsizetype j = i + 1;
        while (j < n) {
            if (lex.backslashEscapes && !bracket && s[j] == u'\\') {
                j += 2;
                continue;
            }
            if (s[j] == close) {
                if (!bracket && j + 1 < n && s[j + 1] == close) {
                    j += 2;
                    continue;
                }
                break;
            }
            ++j;
        }
        return NonCode{j + 1, true};
    }
    if ((c == u'-' && i + 1 < n && s[i + 1] == u'-') || (lex.hashComments && c == u'#')) {
        const qsizetype end = s.indexOf(u'\n', i);
        return NonCode{end < 0 ? n : end + 1, false};
    }
    if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
        const QStringView rest = s.mid(i + 2);
        if (lex.executableComments && (rest.startsWith(u'!') || rest.startsWith(u"M!")))
            return NonCode{i + (rest.startsWith(u'!') ? 3 : 4), true};
        return NonCode{blockCommentEnd(s, i, lex.nestedComments), false};
    }
    if (lex.dollarQuotes && c == u'$') {
        qsizetype j = i + 1;
        while (j < n && (s[j].isLetterOrNumber() || s[j] == u'_'))
            ++j;
        if (j < n && s[j] == u'$') {
            const QStringView tag = s.mid(i, j + 1 - i);
            const qsizetype end = s.indexOf(tag, j + 1);
            return NonCode{end < 0 ? n : end + tag.size(), true};
        }
    }
    return std::nullopt;
}

// The number of statements in `s` that hold more than blanks and comments, read as `lex` says.
int countStatements(QStringView s, const Lexing& lex)
{
    int count = 0;
    bool content = false;
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        if (const std::optional<NonCode> skip = nonCodeAt(s, i, lex)) {
            i = skip->next;
            content = content || skip->content;
            continue;
        }
        const QChar c = s[i];
        if (c == u';') {
            if (content)
                ++count;
            content = false;
        } else if (!c.isSpace()) {
            content = true;
        }
        ++i;
    }
    return content ? count + 1 : count;
}

// The words of `s` outside quoted texts and comments, read as `lex` says, in upper case (the text of an
// executable comment counts: it runs).
QStringList codeWords(QStringView s, const Lexing& lex)
{
    QStringList words;
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n) {
        if (const std::optional<NonCode> skip = nonCodeAt(s, i, lex)) {
            i = skip->next;
            continue;
        }
        const QChar c = s[i];
        if (isIdentChar(c) && !c.isDigit()) {
            qsizetype j = i;
            while (j < n && isIdentChar(s[j]))
                ++j;
            words << s.mid(i, j - i).toString().toUpper();
            i = j;
            continue;
        }
        if (isIdentChar(c)) { // a number, and the letters that may follow its digits
            while (i < n && isIdentChar(s[i]))
                ++i;
            continue;
        }
        ++i;
    }
    return words;
}

// True when the words ask for row locks: FOR UPDATE, FOR SHARE, FOR NO KEY UPDATE, FOR KEY SHARE, LOCK
// IN SHARE MODE. Such a read holds off the library's own writes for as long as it runs.
bool locksRows(const QStringList& words)
{
    for (qsizetype i = 0; i + 1 < words.size(); ++i) {
        const QString& w = words[i];
        const QString& next = words[i + 1];
        if (w == u"FOR" && (next == u"UPDATE" || next == u"SHARE" || next == u"NO" || next == u"KEY"))
            return true;
        if (w == u"LOCK" && next == u"IN")
            return true;
    }
    return false;
}

// Why a stored query's text is refused before it goes to the database, or a null text: it must begin
// with SELECT or WITH (its first word past blanks and comments, as every reading above finds it), no
// reading may find a second statement in it, and none may find a read that locks rows. Where its
// statement really ends, and whether it only reads, the database decides (storedQuery.h).
QString storedQueryRefusal(QStringView s)
{
    for (const Lexing& lex : kLexings) {
        if (countStatements(s, lex) > 1)
            return QStringLiteral("it holds more than one statement");
    }
    for (const Lexing& lex : kLexings) {
        const QStringList words = codeWords(s, lex);
        const QString first = words.value(0);
        if (first != u"SELECT" && first != u"WITH")
            return QStringLiteral("it does not begin with SELECT or WITH");
        if (locksRows(words))
            return QStringLiteral("it locks the rows it reads");
    }
    return QString();
}

// True when the text holds nothing but white space and comments.
bool isBlankStatement(QStringView s)
{
    SqlScanner sc{s, false};
    while (sc.i < s.size()) {
        const QChar c = s[sc.i];
        const bool comment = (c == u'-' || c == u'/');
        if (const qsizetype skip = sc.skipLength()) {
            if (!comment)
                return false;
            sc.i += skip;
            continue;
        }
        if (!c.isSpace())
            return false;
        ++sc.i;
    }
    return true;
}

// The text of a single-quoted literal, or none when `arg` is not one.
std::optional<QString> literalText(QStringView arg)
{
    arg = arg.trimmed();
    if (arg.size() < 2 || arg.front() != u'\'' || arg.back() != u'\'')
        return std::nullopt;
    QString inner = arg.mid(1, arg.size() - 2).toString();
    if (inner.contains(u'\\'))
        return std::nullopt;
    inner.replace(QStringLiteral("''"), QStringLiteral("'"));
    if (inner.contains(u'\''))
        return std::nullopt;
    return inner;
}

QString quoteLiteral(QString text)
{
    return u'\'' + text.replace(u'\'', QStringLiteral("''")) + u'\'';
}

// MySQL date format to this driver's. %X (the year of a Sunday-first week) is read as the calendar
// year: the date lists mean the day's own date.
std::optional<QString> convertDateFormat(const QString& format, Driver driver)
{
    QString out;
    QString pendingText; // PostgreSQL: plain letters must be quoted
    auto flushText = [&] {
        if (pendingText.isEmpty())
            return;
        if (driver == Driver::PgSQL)
            out += u'"' + pendingText + u'"';
        else
            out += pendingText;
        pendingText.clear();
    };
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c != u'%' || i + 1 == format.size()) {
            if (driver == Driver::PgSQL && c.isLetter())
                pendingText += c;
            else if (driver == Driver::SQLite && c == u'%')
                pendingText += QStringLiteral("%%");
            else {
                flushText();
                out += c;
            }
            continue;
        }
        const char16_t conversion = format[++i].unicode();
        if (driver == Driver::MySQL) {
            out += u'%';
            out += conversion == u'X' ? QChar(u'Y') : QChar(conversion);
            continue;
        }
        flushText();
        // The MySQL conversion, then its PostgreSQL and its SQLite spelling.
        struct Conversion {
            char16_t mysql;
            const char16_t* pg;
            const char16_t* sqlite;
        };
        static constexpr Conversion conversions[] = {
            {u'Y', u"YYYY", u"%Y"}, {u'X', u"YYYY", u"%Y"}, {u'm', u"MM", u"%m"},
            {u'd', u"DD", u"%d"},   {u'H', u"HH24", u"%H"}, {u'i', u"MI", u"%M"},
            {u's', u"SS", u"%S"},   {u'S', u"SS", u"%S"},   {u'T', u"HH24:MI:SS", u"%H:%M:%S"},
            {u'j', u"DDD", u"%j"},  {u'%', u"%", u"%%"},
        };
        const auto found = std::find_if(std::begin(conversions), std::end(conversions),
                                        [&](const Conversion& k) { return k.mysql == conversion; });
        if (found == std::end(conversions))
            return std::nullopt;
        out += driver == Driver::PgSQL ? found->pg : found->sqlite;
    }
    flushText();
    return out;
}

// Rewrites the MySQL-only functions (and, for PostgreSQL, LIKE) outside literals.
class FunctionRewriter {
public:
    FunctionRewriter(Driver driver, bool backslashEscapes) : m_driver(driver), m_backslash(backslashEscapes)
    {
    }

    // False when rewrite() would give the text back unchanged: no word of it, outside literals, names a
    // function to rewrite (or, for PostgreSQL, is LIKE). Most statements of a batch take this way.
    bool needsRewrite(QStringView s) const
    {
        bool needed = false;
        forEachWord(s, m_backslash, [&](QStringView word) {
            needed = (m_driver == Driver::PgSQL && word.compare(u"LIKE", Qt::CaseInsensitive) == 0) ||
                     known(word) != Known::None;
            return !needed;
        });
        return needed;
    }

    QString rewrite(const QString& s) const
    {
        QString out;
        out.reserve(s.size() + 16);
        SqlScanner sc{s, m_backslash};
        while (sc.i < s.size()) {
            if (const qsizetype skip = sc.skipLength()) {
                out += QStringView(s).mid(sc.i, skip);
                sc.i += skip;
                continue;
            }
            const QChar c = s[sc.i];
            if (!isIdentChar(c)) {
                out += c;
                ++sc.i;
                continue;
            }
            qsizetype end = sc.i;
            while (end < s.size() && isIdentChar(s[end]))
                ++end;
            const QStringView word = QStringView(s).mid(sc.i, end - sc.i);
            if (m_driver == Driver::PgSQL && word.compare(u"LIKE", Qt::CaseInsensitive) == 0) {
                out += QStringLiteral("ILIKE");
                sc.i = end;
                continue;
            }
            const Known fn = known(word);
            qsizetype open = end;
            while (open < s.size() && s[open].isSpace())
                ++open;
            if (fn == Known::None || open >= s.size() || s[open] != u'(') {
                out += word;
                sc.i = end;
                continue;
            }
            QStringList args;
            const qsizetype close = arguments(s, open, args);
            if (close < 0) { // unbalanced: leave the rest for the database to judge
                out += QStringView(s).mid(sc.i);
                break;
            }
            for (QString& a : args)
                a = rewrite(a);
            const std::optional<QString> replaced = replacement(fn, args);
            out += replaced ? *replaced : QStringView(s).mid(sc.i, close + 1 - sc.i).toString();
            sc.i = close + 1;
        }
        return out;
    }

private:
    enum class Known { None, UnixTimestamp, Now, CurDate, FromUnixtime, LastInsertId };

    static Known known(QStringView w)
    {
        const qsizetype n = w.size();
        if (n != 3 && n != 7 && n != 13 && n != 14)
            return Known::None;
        if (w.compare(u"UNIX_TIMESTAMP", Qt::CaseInsensitive) == 0)
            return Known::UnixTimestamp;
        if (w.compare(u"NOW", Qt::CaseInsensitive) == 0)
            return Known::Now;
        if (w.compare(u"CURDATE", Qt::CaseInsensitive) == 0)
            return Known::CurDate;
        if (w.compare(u"FROM_UNIXTIME", Qt::CaseInsensitive) == 0)
            return Known::FromUnixtime;
        if (w.compare(u"LAST_INSERT_ID", Qt::CaseInsensitive) == 0)
            return Known::LastInsertId;
        return Known::None;
    }

    // Collects the top-level arguments of the call whose "(" is at `open`; returns the index of ")".
    qsizetype arguments(const QString& s, qsizetype open, QStringList& args) const
    {
        SqlScanner sc{s, m_backslash};
        sc.i = open + 1;
        int depth = 0;
        qsizetype start = sc.i;
        while (sc.i < s.size()) {
            if (const qsizetype skip = sc.skipLength()) {
                sc.i += skip;
                continue;
            }
            const QChar c = s[sc.i];
            if (c == u'(')
                ++depth;
            else if (c == u')') {
                if (depth == 0) {
                    const QString last = s.mid(start, sc.i - start);
                    if (!args.isEmpty() || !last.trimmed().isEmpty())
                        args << last;
                    return sc.i;
                }
                --depth;
            } else if (c == u',' && depth == 0) {
                args << s.mid(start, sc.i - start);
                start = sc.i + 1;
            }
            ++sc.i;
        }
        return -1;
    }

    std::optional<QString> replacement(Known fn, const QStringList& a) const
    {
        const bool sqlite = m_driver == Driver::SQLite;
        const bool pg = m_driver == Driver::PgSQL;
        // A function without arguments: this driver's spelling; MySQL's own stays.
        auto withoutArguments = [&](const char* sqliteText, const char* pgText) -> std::optional<QString> {
            if (!a.isEmpty())
                return std::nullopt;
            if (sqlite)
                return QString::fromLatin1(sqliteText);
            if (pg)
                return QString::fromLatin1(pgText);
            return std::nullopt;
        };
        switch (fn) {
        case Known::None:
            return std::nullopt;
        case Known::Now:
            return withoutArguments("datetime('now','localtime')", "LOCALTIMESTAMP(0)");
        case Known::CurDate:
            return withoutArguments("date('now','localtime')", "CURRENT_DATE");
        case Known::UnixTimestamp:
            if (a.size() > 1)
                return std::nullopt;
            if (sqlite) {
                if (a.isEmpty())
                    return QStringLiteral("CAST(strftime('%s','now') AS INTEGER)");
                return QStringLiteral("CAST(strftime('%s',%1,'utc') AS INTEGER)").arg(a[0]);
            }
            if (pg) {
                if (a.isEmpty())
                    return QStringLiteral("CAST(FLOOR(EXTRACT(EPOCH FROM NOW())) AS BIGINT)");
                return QStringLiteral("CAST(FLOOR(EXTRACT(EPOCH FROM CAST(%1 AS TIMESTAMPTZ))) AS BIGINT)")
                    .arg(a[0]);
            }
            return std::nullopt;
        case Known::FromUnixtime: {
            if (a.isEmpty() || a.size() > 2)
                return std::nullopt;
            if (a.size() == 1) {
                if (sqlite)
                    return QStringLiteral("datetime(%1,'unixepoch','localtime')").arg(a[0]);
                if (pg)
                    return QStringLiteral("CAST(TO_TIMESTAMP(%1) AS TIMESTAMP(0))").arg(a[0]);
                return std::nullopt;
            }
            const std::optional<QString> format = literalText(a[1]);
            if (!format)
                return std::nullopt;
            const std::optional<QString> converted = convertDateFormat(*format, m_driver);
            if (!converted)
                return std::nullopt;
            if (sqlite)
                return QStringLiteral("strftime(%1,%2,'unixepoch','localtime')")
                    .arg(quoteLiteral(*converted), a[0]);
            if (pg)
                return QStringLiteral("TO_CHAR(TO_TIMESTAMP(%1),%2)").arg(a[0], quoteLiteral(*converted));
            return QStringLiteral("FROM_UNIXTIME(%1,%2)").arg(a[0], quoteLiteral(*converted));
        }
        case Known::LastInsertId:
            return withoutArguments("last_insert_rowid()", "LASTVAL()");
        }
        return std::nullopt;
    }

    Driver m_driver;
    bool m_backslash;
};

// Column names of the library's tables as the library spells them: PostgreSQL folds unquoted names to
// lower case, and "SELECT *" names no column in the statement to take the spelling from.
const QHash<QString, QString>& libraryColumnSpellings()
{
    static const QHash<QString, QString> names = [] {
        QHash<QString, QString> h;
        for (const char* n : {"ID",       "Type",    "Name",     "Added",    "Duration", "Tag",     "Artist",
                              "Album",    "Track",   "Mount",    "URL",      "Missing",  "FileID",  "MD5",
                              "Property", "Value",   "Position", "Category", "Item",     "SQLText", "Time",
                              "Location", "Comment", "Owner",    "Source",   "ArtistID", "AlbumID", "SegIn",
                              "SegOut",   "FadeOut", "Intro",    "Target",   "Volume"}) {
            const QString s = QString::fromLatin1(n);
            h.insert(s.toLower(), s);
        }
        return h;
    }();
    return names;
}

// Identifiers as the statement writes them, keyed by their lower-case form; the first spelling wins.
QHash<QString, QString> statementSpellings(const QString& s, bool backslashEscapes)
{
    QHash<QString, QString> h;
    forEachWord(s, backslashEscapes, [&](QStringView view) {
        const QString word = view.toString();
        const QString lower = word.toLower();
        if (!h.contains(lower))
            h.insert(lower, word);
        return true;
    });
    return h;
}

// The keys a result's columns are read under, in column order. A name the database gave in lower case
// (PostgreSQL folds unquoted names) takes the statement's own spelling, else the library's; columns of
// the same name share one key.
class ResultKeys {
public:
    ResultKeys(const QString& statement, bool backslashEscapes)
        : m_statement(statement), m_backslash(backslashEscapes)
    {
    }
    // The column's place among the keys.
    int place(const QString& name)
    {
        QString key = name;
        if (key == key.toLower()) {
            if (!m_spellingsMade) {
                m_spellings = statementSpellings(m_statement, m_backslash);
                m_spellingsMade = true;
            }
            key = m_spellings.value(name, libraryColumnSpellings().value(name, name));
        }
        qsizetype at = m_keys.indexOf(key);
        if (at < 0) {
            at = m_keys.size();
            m_keys.append(key);
        }
        return int(at);
    }
    const QStringList& keys() const { return m_keys; }
    QStringList takeKeys() { return std::move(m_keys); }

private:
    QString m_statement;
    bool m_backslash;
    QStringList m_keys;
    QHash<QString, QString> m_spellings;
    bool m_spellingsMade = false;
};

QString dateText(time_t t)
{
    struct tm local;
    if (!localtime_r(&t, &local))
        return QStringLiteral("NULL");
    char buf[64];
    const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
    return QString::fromLatin1(buf, qsizetype(n));
}

// Whether the bytes are all ASCII, eight at a time.
bool isAscii(const char* bytes, size_t length)
{
    constexpr quint64 kHighBits = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        quint64 word;
        memcpy(&word, bytes + i, 8);
        if (word & kHighBits)
            return false;
    }
    unsigned char rest = 0;
    for (; i < length; ++i)
        rest |= static_cast<unsigned char>(bytes[i]);
    return rest < 0x80;
}

// The text of UTF-8 bytes; the empty text for bytes that are not UTF-8.
QString utf8Text(const char* bytes, size_t length)
{
    if (!bytes || length == 0)
        return QString();
    // Most library texts are ASCII: one pass, and the cheapest conversion.
    if (isAscii(bytes, length))
        return QString::fromLatin1(bytes, qsizetype(length));
    const QByteArrayView view(bytes, qsizetype(length));
    if (!view.isValidUtf8())
        return QString();
    return QString::fromUtf8(view);
}

// Decimal text of a number, without the locale machinery (this runs once per field of every row): the
// digits are written as UTF-16 at once, with no narrow text to convert.
// The digits end where `end` points (room for 24 before it); returns where they begin.
template <typename T> char16_t* writeDigits(T v, char16_t* end)
{
    using Unsigned = std::make_unsigned_t<T>;
    const bool negative = v < 0;
    // The magnitude in unsigned arithmetic, where the most negative value has one too.
    Unsigned magnitude = negative ? Unsigned(Unsigned(0) - Unsigned(v)) : Unsigned(v);
    char16_t* p = end;
    do {
        *--p = char16_t(u'0' + unsigned(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = u'-';
    return p;
}

template <typename T> QString integerText(T v)
{
    char16_t buf[24];
    char16_t* const end = buf + std::size(buf);
    const char16_t* p = writeDigits(v, end);
    return QString(reinterpret_cast<const QChar*>(p), qsizetype(end - p));
}

// Calls f with the value of an integer field of a size the reader knows; false for any other size.
template <typename F> bool withInteger(dbi_result r, unsigned int i, unsigned int attributes, F&& f)
{
    const bool u = attributes & DBI_INTEGER_UNSIGNED;
    switch (attributes & DBI_INTEGER_SIZEMASK) {
    case DBI_INTEGER_SIZE1:
        u ? f(dbi_result_get_uchar_idx(r, i)) : f(dbi_result_get_char_idx(r, i));
        return true;
    case DBI_INTEGER_SIZE2:
        u ? f(dbi_result_get_ushort_idx(r, i)) : f(dbi_result_get_short_idx(r, i));
        return true;
    case DBI_INTEGER_SIZE3:
    case DBI_INTEGER_SIZE4:
        u ? f(dbi_result_get_uint_idx(r, i)) : f(dbi_result_get_int_idx(r, i));
        return true;
    case DBI_INTEGER_SIZE8:
        u ? f(dbi_result_get_ulonglong_idx(r, i)) : f(dbi_result_get_longlong_idx(r, i));
        return true;
    default:
        return false;
    }
}

QxTextTable::Span appendUtf16(std::vector<char16_t>& out, const char16_t* text, qsizetype length)
{
    const QxTextTable::Span span{qsizetype(out.size()), length};
    out.insert(out.end(), text, text + length);
    return span;
}

// General notation with `digits` significant digits, as printf's %.*g writes it.
QString decimalText(double v, int digits)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    if (res.ec != std::errc())
        return QString::number(v, 'g', digits);
    return QString::fromLatin1(buf, qsizetype(res.ptr - buf));
}

// One field of a result, and the texts of its cells. A column often holds the same value row after
// row (the fingerprint of a log, an owner, a type); such a cell shares the text of the cell above it
// rather than making (and later freeing) one of its own. The text to share is read from the cell that
// holds it, so a value that differs from the one above costs no reference count at all (two atomic
// operations per cell otherwise, which tell on a list of a hundred thousand rows).
struct Column {
    Column(QString k, unsigned short t, unsigned int a) : key(std::move(k)), type(t), attributes(a) {}

    QString key;
    unsigned short type;
    unsigned int attributes;

    // The text of field i of the current row, for the cell about to be placed at `at` in `cells`. With
    // no cells (a table whose cells may be written over), no text is shared.
    QString text(dbi_result r, unsigned int i, const QList<QString>* cells, qsizetype at);

    // Field i of the current row written at the end of `out` as UTF-16, and where it lies there. A value
    // equal to the one read last in this column is not written again: it lies where that one does.
    QxTextTable::Span appendText(dbi_result r, unsigned int i, std::vector<char16_t>& out);

    // Integer fields: the value of the field just read, and whether qint64 holds it.
    qint64 value = 0;
    bool valueFits = false;

private:
    bool haveLast = false;      // whether the value below and `lastCell` (or `lastSpan`) are set
    qsizetype lastCell = 0;     // the cell that holds the text of the last value read
    QxTextTable::Span lastSpan; // appendText(): where the text of the last value read lies
    std::string lastBytes;      // text and binary fields: the bytes of the last value read
    quint64 lastNumber = 0;     // integer fields: the last value read (as its bits)
    const QList<QString>* m_cells = nullptr;
    qsizetype m_at = 0;

    template <typename T> QString number(T v)
    {
        valueFits = !(std::is_unsigned_v<T> && sizeof(T) == sizeof(quint64) &&
                      quint64(v) > quint64(std::numeric_limits<qint64>::max()));
        value = qint64(v);
        quint64 bits = 0;
        static_assert(sizeof(T) <= sizeof bits);
        memcpy(&bits, &v, sizeof v);
        if (m_cells && haveLast && bits == lastNumber)
            return m_cells->at(lastCell);
        lastNumber = bits;
        lastCell = m_at;
        haveLast = true;
        return integerText(v);
    }
    QString bytes(const char* b, size_t length)
    {
        if (m_cells && haveLast && sameBytes(b, length))
            return m_cells->at(lastCell);
        lastBytes.assign(b, length);
        lastCell = m_at;
        haveLast = true;
        return utf8Text(b, length);
    }
    bool sameBytes(const char* b, size_t length) const
    {
        return lastBytes.size() == length && memcmp(lastBytes.data(), b, length) == 0;
    }
    template <typename T> QxTextTable::Span appendNumber(T v, std::vector<char16_t>& out)
    {
        quint64 bits = 0;
        memcpy(&bits, &v, sizeof v);
        if (haveLast && bits == lastNumber)
            return lastSpan;
        lastNumber = bits;
        haveLast = true;
        char16_t buf[24];
        char16_t* const end = buf + std::size(buf);
        const char16_t* p = writeDigits(v, end);
        return lastSpan = appendUtf16(out, p, end - p);
    }
    QxTextTable::Span appendBytes(const char* b, size_t length, std::vector<char16_t>& out)
    {
        if (haveLast && sameBytes(b, length))
            return lastSpan;
        lastBytes.assign(b, length);
        haveLast = true;
        lastSpan = {qsizetype(out.size()), 0};
        if (isAscii(b, length)) {
            // Widened as they stand: an ASCII byte is its own UTF-16 unit.
            const auto* u = reinterpret_cast<const unsigned char*>(b);
            out.insert(out.end(), u, u + length);
            lastSpan.length = qsizetype(length);
        } else if (const QString text = utf8Text(b, length); !text.isEmpty()) {
            lastSpan = appendUtf16(out, reinterpret_cast<const char16_t*>(text.utf16()), text.size());
        }
        return lastSpan;
    }
};

QString Column::text(dbi_result r, unsigned int i, const QList<QString>* cells, qsizetype at)
{
    m_cells = cells;
    m_at = at;
    valueFits = false; // an integer field of a size not read below gives no number
    switch (type) {
    case DBI_TYPE_INTEGER: {
        QString out;
        if (!withInteger(r, i, attributes, [&](auto v) { out = number(v); }))
            return QStringLiteral("NULL");
        return out;
    }
    case DBI_TYPE_DECIMAL:
        switch (attributes & DBI_DECIMAL_SIZEMASK) {
        case DBI_DECIMAL_SIZE4:
            return decimalText(double(dbi_result_get_float_idx(r, i)), 7);
        case DBI_DECIMAL_SIZE8:
            return decimalText(dbi_result_get_double_idx(r, i), 16);
        default:
            return QStringLiteral("NULL");
        }
    case DBI_TYPE_STRING: {
        const char* s = dbi_result_get_string_idx(r, i);
        return s ? bytes(s, strlen(s)) : QString();
    }
    case DBI_TYPE_BINARY: {
        const unsigned char* b = dbi_result_get_binary_idx(r, i);
        if (!b)
            return QString();
        const size_t length = dbi_result_get_field_length_idx(r, i);
        const void* nul = memchr(b, 0, length);
        return bytes(reinterpret_cast<const char*>(b),
                     nul ? size_t(static_cast<const unsigned char*>(nul) - b) : length);
    }
    case DBI_TYPE_DATETIME:
        return dateText(dbi_result_get_datetime_idx(r, i));
    default:
        return QStringLiteral("NULL");
    }
}

QxTextTable::Span Column::appendText(dbi_result r, unsigned int i, std::vector<char16_t>& out)
{
    switch (type) {
    case DBI_TYPE_INTEGER: {
        QxTextTable::Span span;
        if (withInteger(r, i, attributes, [&](auto v) { span = appendNumber(v, out); }))
            return span;
        break;
    }
    case DBI_TYPE_STRING: {
        const char* s = dbi_result_get_string_idx(r, i);
        return s ? appendBytes(s, strlen(s), out) : QxTextTable::Span{qsizetype(out.size()), 0};
    }
    case DBI_TYPE_BINARY: {
        const unsigned char* b = dbi_result_get_binary_idx(r, i);
        if (!b)
            return {qsizetype(out.size()), 0};
        const size_t length = dbi_result_get_field_length_idx(r, i);
        const void* nul = memchr(b, 0, length);
        return appendBytes(reinterpret_cast<const char*>(b),
                           nul ? size_t(static_cast<const unsigned char*>(nul) - b) : length, out);
    }
    default:
        break;
    }
    // Decimals, dates and integers of a size not known: their texts, made as text() makes them (which
    // shares nothing for these), rare in a large result.
    const QString text = this->text(r, i, nullptr, 0);
    return appendUtf16(out, reinterpret_cast<const char16_t*>(text.utf16()), text.size());
}

// One prepared statement: constant text with value tokens.
struct Prepared {
    QString skeleton;
};

} // namespace

// ---- process-wide -------------------------------------------------------------------------------

bool databaseInitialize()
{
    std::lock_guard lock(g_dbiLock);
    if (g_started)
        return true;
    dbi_inst instance = nullptr;
    if (dbi_initialize_r(nullptr, &instance) < 0) {
        if (instance)
            dbi_shutdown_r(instance);
        return false;
    }
    qxstored::initialize();
    g_instance = instance;
    g_started = true;
    return true;
}

void databaseShutdown()
{
    std::unique_lock lock(g_dbiLock);
    if (!g_started)
        return;
    // No new connection from here on; workers still running get a bounded time to finish, and when
    // they do not, libdbi is left up rather than pulled from under them.
    g_started = false;
    if (!g_connectionClosed.wait_for(lock, kShutdownWait, [] { return g_openConnections == 0; })) {
        std::fprintf(stderr,
                     "QxStudio: %d library connection(s) still busy at quit; database layer left open\n",
                     g_openConnections);
        g_instance = nullptr;
        return;
    }
    dbi_shutdown_r(g_instance);
    g_instance = nullptr;
}

void databaseKeepDriversLoaded()
{
    // The loaded objects whose file is a libdbi driver ("libdbd<name>.so" in the driver folder).
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const char* path = info->dlpi_name;
            const char* slash = path ? std::strrchr(path, '/') : nullptr;
            if (slash && std::strncmp(slash + 1, "libdbd", 6) == 0)
                static_cast<std::vector<std::string>*>(out)->emplace_back(path);
            return 0;
        },
        &drivers);
    for (const std::string& path : drivers) {
        // Only a driver already loaded is reached (no load happens here); the flag stays on it when this
        // reference is given back.
        if (void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
            ::dlclose(handle);
    }
}

int databaseConnectionsOpen()
{
    std::lock_guard lock(g_dbiLock);
    return g_openConnections;
}

void HandleDBerror(void* conn, void* /*userArgument*/)
{
    const char* message = nullptr;
    dbi_conn_error(static_cast<dbi_conn>(conn), &message);
    if (message && *message)
        postDatabaseError(QString::fromUtf8(message));
}

static void handleDbiError(dbi_conn conn, void* user)
{
    HandleDBerror(conn, user);
}

// ---- QxSql --------------------------------------------------------------------------------------

QxSql& QxSql::sql(const QString& constantText)
{
    m_text += constantText;
    return *this;
}

QxSql& QxSql::value(const QString& outsideText)
{
    m_values << outsideText;
    m_text += kValueSlot;
    appendDecimal(m_text, m_values.size());
    m_text += u']';
    return *this;
}

QxSql& QxSql::number(qint64 n)
{
    appendDecimal(m_text, n);
    return *this;
}

QxSql& QxSql::unsignedNumber(quint64 n)
{
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    m_text.append(QLatin1StringView(buf, qsizetype(res.ptr - buf)));
    return *this;
}

void QxSql::clear()
{
    m_text.resize(0);
    m_values.clear();
}

// ---- QxLibrary ----------------------------------------------------------------------------------

struct QxLibrary::Snapshot {
    QVariantMap settings;
    QString prefix;
    QString location;
    QString driverName;
    Driver driver = Driver::Other;
};

namespace {

// Why no statement may run with these settings, or a null text.
QString settingsRefusal(const QString& prefix, const QString& location)
{
    if (!validPrefix(prefix))
        return QStringLiteral("library statement refused: the table prefix \"%1\" may hold only letters, "
                              "digits and \"_\"")
            .arg(prefix);
    if (!location.isEmpty() && !validLocation(location))
        return QStringLiteral("library statement refused: the location ID \"%1\" is not a whole number")
            .arg(location);
    return QString();
}

} // namespace

QxLibrary::QxLibrary() = default;

QxLibrary::QxLibrary(const QVariantMap& settings, sshTunnelController* tunnel)
{
    setDatabaseProperties(settings);
    setTunnelController(tunnel);
}

QxLibrary::~QxLibrary() = default;

bool QxLibrary::setDatabaseProperties(const QVariantMap& settings)
{
    std::lock_guard lock(m_threadLock);
    server_settings = settings;
    prefix = settings.value(QStringLiteral("db_prefix")).toString();
    const auto loc = settings.constFind(QStringLiteral("db_loc"));
    if (loc == settings.cend())
        return false;
    location = loc->toString();
    return true;
}

void QxLibrary::setTunnelController(sshTunnelController* controller)
{
    std::lock_guard lock(m_threadLock);
    tunnelController = controller;
}

void QxLibrary::setTunnelValidator(QxTunnelValidator validator)
{
    g_tunnelValidator.store(validator);
}

bool QxLibrary::snapshot(Snapshot& out) const
{
    std::lock_guard lock(m_threadLock);
    if (!server_settings)
        return false;
    if (tunnelController) {
        if (const QxTunnelValidator validate = g_tunnelValidator.load()) {
            std::optional<QVariantMap> checked = validate(tunnelController, *server_settings);
            if (!checked)
                return false;
            out.settings = std::move(*checked);
        } else {
            out.settings = *server_settings;
        }
    } else {
        out.settings = *server_settings;
    }
    out.prefix = prefix.value_or(QString());
    out.location = location.value_or(QString());
    const QString type = out.settings.value(QStringLiteral("db_type")).toString().toLower();
    if (type == u"sqlite3") {
        out.driver = Driver::SQLite;
        out.driverName = type;
    } else if (type == u"postgresql" || type == u"pgsql") {
        out.driver = Driver::PgSQL;
        out.driverName = QStringLiteral("pgsql");
    } else if (type == u"mysql") {
        out.driver = Driver::MySQL;
        out.driverName = type;
    } else {
        out.driverName = type;
    }
    return true;
}

namespace {

// A numeric connection option from the settings: the text's leading integer, as the server writes it.
int intOption(const QVariant& value)
{
    return int(std::clamp<qint64>(qx::intValueOf(value), std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max()));
}

// Closes a connection that connect() opened, and lets a shutdown waiting for it go on.
void closeConnection(dbi_conn conn)
{
    dbi_conn_error_handler(conn, nullptr, nullptr);
    std::lock_guard lock(g_dbiLock);
    dbi_conn_close(conn);
    --g_openConnections;
    g_connectionClosed.notify_all();
}

} // namespace

void* QxLibrary::connect(Snapshot& snap, QxBatchStatus& status)
{
    const QVariantMap& s = snap.settings;
    if (snap.driverName.isEmpty()) {
        status.error = QStringLiteral("no db_type in the server settings");
        return nullptr;
    }
    dbi_conn conn = nullptr;
    {
        std::lock_guard lock(g_dbiLock);
        if (!g_started) {
            status.error = QStringLiteral("the database layer is not started");
            return nullptr;
        }
        conn = dbi_conn_new_r(snap.driverName.toUtf8().constData(), g_instance);
        if (conn)
            ++g_openConnections;
    }
    if (!conn) {
        status.error = QStringLiteral("no database driver for db_type \"%1\"").arg(snap.driverName);
        return nullptr;
    }
    dbi_conn_error_handler(conn, handleDbiError, nullptr);

    auto fail = [&](const QString& why) -> void* {
        if (status.error.isEmpty())
            status.error = why;
        closeConnection(conn);
        return nullptr;
    };
    auto setText = [&](const char* option, const QString& key) {
        const auto it = s.constFind(key);
        if (it == s.cend())
            return false;
        dbi_conn_set_option(conn, option, it->toString().toUtf8().constData());
        return true;
    };

    if (!setText("dbname", QStringLiteral("db_name")))
        return fail(QStringLiteral("no db_name in the server settings"));
    if (snap.driver == Driver::SQLite) {
        if (!setText("sqlite3_dbdir", QStringLiteral("db_dir")))
            return fail(QStringLiteral("no db_dir in the server settings"));
        const auto timeout = s.constFind(QStringLiteral("db_timeout"));
        if (timeout == s.cend())
            return fail(QStringLiteral("no db_timeout in the server settings"));
        dbi_conn_set_option_numeric(conn, "sqlite3_timeout", intOption(*timeout));
    } else {
        if (!setText("host", QStringLiteral("db_server")))
            return fail(QStringLiteral("no db_server in the server settings"));
        const auto port = s.constFind(QStringLiteral("db_port"));
        if (port != s.cend() && !port->toString().trimmed().isEmpty())
            dbi_conn_set_option_numeric(conn, "port", intOption(*port));
        if (!setText("username", QStringLiteral("db_user")))
            return fail(QStringLiteral("no db_user in the server settings"));
        if (!setText("password", QStringLiteral("db_pw")))
            return fail(QStringLiteral("no db_pw in the server settings"));
        dbi_conn_set_option(conn, "encoding", "UTF-8");
        if (snap.driver == Driver::PgSQL) {
            dbi_conn_set_option(conn, "pgsql_connect_timeout", "15");
            dbi_conn_set_option(conn, "pgsql_options", "-c client_min_messages=warning");
        } else if (snap.driver == Driver::MySQL)
            dbi_conn_set_option_numeric(conn, "timeout", 15);
    }
    if (dbi_conn_connect(conn) < 0) {
        const char* message = nullptr;
        dbi_conn_error(conn, &message);
        return fail(message && *message ? QString::fromUtf8(message)
                                        : QStringLiteral("cannot connect to the library"));
    }
    if (snap.driver == Driver::MySQL) {
        // The driver's "UTF-8" is MySQL's three-byte utf8; ask for the whole of UTF-8.
        dbi_conn_error_handler(conn, nullptr, nullptr);
        if (dbi_result r = dbi_conn_query(conn, "SET NAMES utf8mb4"))
            dbi_result_free(r);
        dbi_conn_error_handler(conn, handleDbiError, nullptr);
    }
    return conn;
}

std::optional<QxRows> QxLibrary::getQueryResults(const QxSql& statement, QxBatchStatus* status)
{
    return getQueryResults(statement.text(), statement.values(), status);
}

std::optional<QxRows> QxLibrary::getQueryResults(const QxStatementSource& source, QxBatchStatus* status)
{
    QxSql first;
    const bool any = source(first);
    std::optional<QxTable> table = runBatch(first.text(), first.values(), any ? &source : nullptr, status);
    if (!table)
        return std::nullopt;
    return QxTable::takeRows(std::move(*table));
}

std::optional<QxRows> QxLibrary::getQueryResults(const QString& statement, const QStringList& values,
                                                 QxBatchStatus* status)
{
    std::optional<QxTable> table = getQueryTable(statement, values, status);
    if (!table)
        return std::nullopt;
    return QxTable::takeRows(std::move(*table));
}

std::optional<QxTable> QxLibrary::getQueryTable(const QxSql& statement, QxBatchStatus* status)
{
    return getQueryTable(statement.text(), statement.values(), status);
}

std::optional<QxTable> QxLibrary::getQueryTable(const QString& statement, const QStringList& values,
                                                QxBatchStatus* statusOut)
{
    return runBatch(statement, values, nullptr, statusOut);
}

std::optional<QxTextTable> QxLibrary::getQueryTexts(const QxSql& statement, QxBatchStatus* status)
{
    QxTextTable texts;
    if (!runBatch(statement.text(), statement.values(), nullptr, status, &texts))
        return std::nullopt;
    return texts;
}

// ---- stored queries -----------------------------------------------------------------------------

// The rows of a stored query as a QxTable, with the texts (and integer numbers) that the libdbi path
// gives a field of the same type.
class QxStoredRows final : public qxstored::RowSink {
public:
    // `statement` is the statement's text before its values were quoted, for the spelling of keys that
    // the database folds to lower case.
    explicit QxStoredRows(const QString& statement) : m_statement(statement) {}

    void begin(const std::vector<qxstored::Field>& fields) override
    {
        m_fields = fields;
        m_target.clear();
        ResultKeys keys(m_statement, false);
        for (const qxstored::Field& f : fields)
            m_target.push_back(keys.place(QString::fromUtf8(f.name)));
        m_table = QxTable();
        m_texts = 0;
        m_table.m_keys = keys.takeKeys();
        m_distinct = m_table.m_keys.size() == qsizetype(fields.size());
        m_integral.assign(fields.size(), 0);
        if (m_distinct) {
            m_table.m_integers.resize(fields.size());
            for (size_t i = 0; i < fields.size(); ++i)
                m_integral[i] = fields[i].type == qxstored::FieldType::Integer;
        }
    }

    void row(const std::vector<qxstored::Value>& values) override
    {
        const qsizetype width = m_table.m_keys.size();
        const qsizetype base = m_table.m_cells.size();
        m_table.m_cells.resize(base + width);
        for (size_t i = 0; i < values.size(); ++i) {
            qint64 number = 0;
            bool fits = false;
            QString& cell = m_table.m_cells[base + m_target[i]];
            m_texts -= textBytes(cell); // a column named twice: the later value replaces the earlier
            cell = text(m_fields[i], values[i], number, fits);
            // A value like the one above shares its text, as the texts of any other statement do.
            if (base > 0) {
                const QString& above = m_table.m_cells[base - width + m_target[i]];
                if (cell.size() == above.size() && !cell.isEmpty() && cell == above)
                    cell = above;
            }
            m_texts += textBytes(cell);
            if (!m_integral[i])
                continue;
            if (fits) {
                m_table.m_integers[i].push_back(number);
            } else {
                m_integral[i] = 0;
                std::vector<qint64>().swap(m_table.m_integers[i]);
            }
        }
        ++m_table.m_rows;
    }

    // The texts, and the containers as allocated: the room they keep for rows to come is memory too.
    qsizetype held() const override
    {
        qsizetype bytes = m_texts + m_table.m_cells.capacity() * qsizetype(sizeof(QString));
        for (const std::vector<qint64>& numbers : m_table.m_integers)
            bytes += qsizetype(numbers.capacity() * sizeof(qint64));
        return bytes;
    }

    qsizetype cost(const std::vector<qxstored::Value>& values) const override
    {
        using qxstored::FieldType;
        qsizetype bytes = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            const qxstored::Value& v = values[i];
            qsizetype units = 0;
            switch (m_fields[i].type) {
            case FieldType::Integer:
                units = 20;
                break;
            case FieldType::Decimal:
                units = 24;
                break;
            case FieldType::DateTime:
                units = 32;
                break;
            case FieldType::String:
            case FieldType::Binary:
                // A UTF-16 text has no more units than its UTF-8 form has bytes.
                units = v.null ? 0 : qsizetype(v.length);
                break;
            }
            bytes += qsizetype(sizeof(QString)) + allocationBytes(units) + (m_integral[i] ? 8 : 0);
        }
        return bytes;
    }

    QxTable take() { return std::move(m_table); }

private:
    // What the C library's allocator gives a request of that many bytes: a header of one word, rounded
    // up to 16 bytes, 32 at least.
    static qsizetype mallocBytes(qsizetype request)
    {
        return std::max<qsizetype>(32, (request + 8 + 15) & ~qsizetype(15));
    }
    // The block of a text of that capacity: Qt's header, the UTF-16 units and the terminating one.
    static qsizetype allocationBytes(qsizetype capacity)
    {
        if (capacity <= 0)
            return 0;
        constexpr qsizetype header = (qsizetype(sizeof(QArrayData)) + 15) & ~qsizetype(15);
        return mallocBytes(header + 2 * capacity + 2);
    }
    // The block a text holds on its own; none for an empty or static text.
    static qsizetype textBytes(const QString& s)
    {
        if (s.data_ptr().isNull() || !s.isDetached())
            return 0;
        return allocationBytes(s.capacity());
    }

    // The text of a value, as Column::text() makes it for a libdbi field of that type: an integer read at
    // its field's width, a NULL number read as zero, a NULL text as the empty text, a text up to its
    // first NUL.
    static QString text(const qxstored::Field& f, const qxstored::Value& v, qint64& number, bool& fits)
    {
        using qxstored::FieldType;
        switch (f.type) {
        case FieldType::Integer: {
            const quint64 u = v.null ? 0 : (f.isUnsigned ? v.unsignedInteger : quint64(v.integer));
            auto at = [&](auto n) {
                using T = decltype(n);
                fits = !(std::is_unsigned_v<T> && sizeof(T) == 8 &&
                         quint64(n) > quint64(std::numeric_limits<qint64>::max()));
                number = qint64(n);
                return integerText(n);
            };
            switch (f.size) {
            case 1:
                return f.isUnsigned ? at(quint8(u)) : at(qint8(u));
            case 2:
                return f.isUnsigned ? at(quint16(u)) : at(qint16(u));
            case 3:
            case 4:
                return f.isUnsigned ? at(quint32(u)) : at(qint32(u));
            default:
                return f.isUnsigned ? at(u) : at(qint64(u));
            }
        }
        case FieldType::Decimal: {
            const double d = v.null ? 0 : v.decimal;
            return f.size == 4 ? decimalText(double(float(d)), 7) : decimalText(d, 16);
        }
        case FieldType::DateTime:
            return dateText(time_t(v.null ? 0 : v.seconds));
        case FieldType::String:
        case FieldType::Binary: {
            if (v.null || !v.bytes)
                return QString();
            const void* nul = memchr(v.bytes, 0, v.length);
            return utf8Text(v.bytes, nul ? size_t(static_cast<const char*>(nul) - v.bytes) : v.length);
        }
        }
        return QStringLiteral("NULL");
    }

    QString m_statement;
    std::vector<qxstored::Field> m_fields;
    std::vector<int> m_target; // the column of each field
    std::vector<char> m_integral;
    bool m_distinct = true;
    QxTable m_table;
    qsizetype m_texts = 0; // the blocks of the texts the table holds on their own
};

std::optional<QxTable> QxLibrary::getReadQueryTable(const QxSql& statement, QxBatchStatus* statusOut,
                                                    const QString& name)
{
    QxBatchStatus localStatus;
    QxBatchStatus& status = statusOut ? *statusOut : localStatus;
    status = QxBatchStatus();
    auto refuse = [&](const QString& why) { return refuseStatement(status, why); };
    // "stored query refused: ", "stopped: " or "failed: ", the query's name when it has one, and why.
    auto said = [&](const char* what, const QString& why) {
        QString line = QStringLiteral("stored query %1: ").arg(QLatin1String(what));
        if (!name.isEmpty())
            line += u'"' + name + QStringLiteral("\": ");
        return line + why;
    };
    // Silent: the reasons a connection is not even tried, as for any other statement.
    auto fail = [&](const QString& why) -> std::optional<QxTable> {
        status.failed = true;
        if (status.error.isEmpty())
            status.error = why;
        return std::nullopt;
    };

    Snapshot snap;
    if (!snapshot(snap))
        return fail(QStringLiteral("no library database settings"));
    if (const QString why = settingsRefusal(snap.prefix, snap.location); !why.isEmpty())
        return refuse(why);
    qxstored::Engine engine;
    switch (snap.driver) {
    case Driver::SQLite:
        engine = qxstored::Engine::SQLite;
        break;
    case Driver::PgSQL:
        engine = qxstored::Engine::PgSQL;
        break;
    case Driver::MySQL:
        engine = qxstored::Engine::MySQL;
        break;
    default:
        return fail(snap.driverName.isEmpty()
                        ? QStringLiteral("no db_type in the server settings")
                        : QStringLiteral("no database driver for db_type \"%1\"").arg(snap.driverName));
    }
    const char* required[] = {"db_name", "db_server", "db_user", "db_pw"};
    const char* requiredSqlite[] = {"db_name", "db_dir", "db_timeout"};
    for (const char* key : engine == qxstored::Engine::SQLite ? std::span<const char*>(requiredSqlite)
                                                              : std::span<const char*>(required)) {
        if (!snap.settings.contains(QLatin1String(key)))
            return fail(QStringLiteral("no %1 in the server settings").arg(QLatin1String(key)));
    }

    // Constant text with value tokens, as for any statement; then the first word.
    QString skeleton;
    QStringList values;
    QString error;
    if (!parseValues(statement.text(), statement.values(), skeleton, values, error))
        return refuse(error);
    for (const QString& v : std::as_const(values)) {
        if (v.contains(QChar(0)))
            return refuse(QStringLiteral("library statement refused: a value holds a NUL character"));
    }
    if (snap.location.isEmpty() && containsPlaceholder(skeleton, kLocation))
        return refuse(
            QStringLiteral("library statement refused: no location ID (db_loc) in the server settings"));
    if (const QString why = storedQueryRefusal(skeleton); !why.isEmpty())
        return refuse(said("refused", why));

    // The placeholders, filled in the whole text: it is never cut into statements here.
    auto infoValue = [&](const QString& placeholder, const QString& property) {
        if (!containsPlaceholder(skeleton, placeholder))
            return;
        values << getLibInfoForProperty(property).value_or(QString());
        skeleton.replace(placeholder, token(int(values.size() - 1)));
    };
    infoValue(kFingerprint, QStringLiteral("Fingerprint"));
    infoValue(kMountList, QStringLiteral("MountList"));
    const FunctionRewriter rewriter(snap.driver, snap.driver == Driver::MySQL);
    if (rewriter.needsRewrite(skeleton))
        skeleton = rewriter.rewrite(skeleton);
    skeleton.replace(kPrefix, snap.prefix);
    skeleton.replace(kLocation, snap.location);

    {
        std::lock_guard lock(g_dbiLock);
        if (!g_started)
            return fail(QStringLiteral("the database layer is not started"));
        ++g_openConnections;
    }
    struct Counted {
        ~Counted()
        {
            std::lock_guard lock(g_dbiLock);
            --g_openConnections;
            g_connectionClosed.notify_all();
        }
    } counted;
    // Declared after `counted`: the connection closes before it is counted out.
    const std::unique_ptr<qxstored::ReadConnection> conn =
        qxstored::ReadConnection::open(engine, snap.settings, error);
    if (!conn) {
        if (error.isEmpty())
            error = QStringLiteral("cannot connect to the library");
        postDatabaseError(error);
        return fail(error);
    }

    // The values in the connection's own quoted form, in place of their tokens.
    QByteArray sql;
    const QStringView text(skeleton);
    for (qsizetype pos = 0;;) {
        const qsizetype open = text.indexOf(QChar(kTokenOpen), pos);
        if (open < 0) {
            appendUtf8(sql, text.mid(pos));
            break;
        }
        const qsizetype close = text.indexOf(QChar(kTokenClose), open);
        appendUtf8(sql, text.mid(pos, open - pos));
        const std::optional<QByteArray> quoted =
            conn->quote(values.at(text.mid(open + 1, close - open - 1).toInt()).toUtf8());
        if (!quoted)
            return fail(QStringLiteral("a value could not be quoted for the database"));
        sql += *quoted;
        pos = close + 1;
    }

    QxStoredRows rows(skeleton);
    const qxstored::Outcome out = conn->run(sql, rows);
    status.statementsRun = out.ran ? 1 : 0;
    switch (out.kind) {
    case qxstored::Outcome::Done:
        return rows.take();
    case qxstored::Outcome::Refused:
        return refuse(said("refused", out.message));
    case qxstored::Outcome::Stopped: {
        const QString line = said("stopped", out.message);
        postDatabaseError(line);
        return fail(line);
    }
    case qxstored::Outcome::Failed:
        break;
    }
    const QString line = said("failed", out.message);
    postDatabaseError(line);
    return fail(line);
}

std::optional<QxTable> QxLibrary::runBatch(const QString& statement, const QStringList& values,
                                           const QxStatementSource* more, QxBatchStatus* statusOut,
                                           QxTextTable* texts)
{
    QxBatchStatus localStatus;
    QxBatchStatus& status = statusOut ? *statusOut : localStatus;
    status = QxBatchStatus();
    auto refuse = [&](const QString& why) { return refuseStatement(status, why); };

    Snapshot snap;
    if (!snapshot(snap)) {
        status.failed = true;
        status.error = QStringLiteral("no library database settings");
        return std::nullopt;
    }
    if (const QString why = settingsRefusal(snap.prefix, snap.location); !why.isEmpty())
        return refuse(why);

    const bool backslash = snap.driver == Driver::MySQL;
    const FunctionRewriter rewriter(snap.driver, backslash);
    // The info properties a batch names are read once for the whole batch.
    std::optional<QString> fingerprint, mountList;

    // Text and values to statements ready for the rewriting: constant text with value tokens, cut at
    // each ";". The statements are views into the skeleton. An empty text when the statement is refused.
    // The info properties are read once the batch's connection is open (`conn`): on that connection
    // while no statement has run on it yet, later on a connection of their own (a read that fails must
    // not end a transaction the batch has begun).
    QString skeleton;
    QStringList allValues;
    QList<QStringView> pieces;
    dbi_conn conn = nullptr;
    bool connUsed = false;
    auto check = [&](const QString& text, const QStringList& given) -> QString {
        QString error;
        skeleton.resize(0); // keeps the buffer
        if (!parseValues(text, given, skeleton, allValues, error))
            return error;
        for (const QString& v : std::as_const(allValues)) {
            if (v.contains(QChar(0)))
                return QStringLiteral("library statement refused: a value holds a NUL character");
        }
        if (snap.location.isEmpty() && containsPlaceholder(skeleton, kLocation))
            return QStringLiteral(
                "library statement refused: no location ID (db_loc) in the server settings");
        return QString();
    };
    auto readInfo = [&](const QString& property) -> QString {
        if (connUsed)
            return getLibInfoForProperty(property).value_or(QString());
        // The property's name is constant text of this file, the prefix checked above.
        const QByteArray query = "SELECT Value FROM " + snap.prefix.toUtf8() + "info WHERE Property = '" +
                                 property.toLatin1() + "'";
        dbi_result r = dbi_conn_query(conn, query.constData());
        if (!r)
            return QString(); // the error handler has reported it
        QString value;
        const unsigned int fields = dbi_result_get_numfields(r);
        if (fields >= 1 && fields != DBI_FIELD_ERROR) {
            Column c(QString(), dbi_result_get_field_type_idx(r, 1), dbi_result_get_field_attribs_idx(r, 1));
            // The last row's, as getLibInfoForProperty() reads it.
            while (dbi_result_has_next_row(r) && dbi_result_next_row(r))
                value = c.text(r, 1, nullptr, 0);
        }
        dbi_result_free(r);
        return value;
    };
    auto split = [&]() {
        auto infoValue = [&](const QString& placeholder, const QString& property,
                             std::optional<QString>& kept) {
            if (!containsPlaceholder(skeleton, placeholder))
                return;
            if (!kept)
                kept = readInfo(property);
            allValues << *kept;
            skeleton.replace(placeholder, token(int(allValues.size() - 1)));
        };
        infoValue(kFingerprint, QStringLiteral("Fingerprint"), fingerprint);
        infoValue(kMountList, QStringLiteral("MountList"), mountList);
        splitStatements(skeleton, backslash, pieces);
    };
    if (const QString why = check(statement, values); !why.isEmpty())
        return refuse(why);

    conn = static_cast<dbi_conn>(connect(snap, status));
    if (!conn) {
        status.failed = true;
        return std::nullopt;
    }
    split();

    // Each statement is prepared just before it runs, in buffers kept for the whole batch, so that a batch
    // of thousands of statements costs no allocation per statement beyond the driver's quoting.
    std::optional<QxTable> kept;
    Prepared p;
    QByteArray sql;
    QByteArray raw;
    QxSql next;
    qsizetype pieceIndex = 0;
    for (;;) {
        if (pieceIndex == pieces.size()) {
            // This text is done: the source, when there is one, makes the batch's next statement (in
            // the same buffers: the values list is let go first so that it is not shared).
            allValues = QStringList();
            next.clear();
            if (!more || !(*more)(next))
                break;
            if (const QString why = check(next.text(), next.values()); !why.isEmpty()) {
                // Refused part-way: it stops the batch as a failing statement does.
                status.failed = true;
                if (status.error.isEmpty())
                    status.error = why;
                postDatabaseError(why);
                break;
            }
            split();
            pieceIndex = 0;
            continue;
        }
        const QStringView piece = pieces.at(pieceIndex++);
        if (isBlankStatement(piece))
            continue; // nothing to run (a trailing ";", a comment)
        p.skeleton.resize(0);
        if (rewriter.needsRewrite(piece))
            p.skeleton += rewriter.rewrite(piece.toString());
        else
            p.skeleton += piece;
        // In this order: the location stands in for "[loc-id]" also where the prefix's text made one.
        if (p.skeleton.contains(u'[')) {
            p.skeleton.replace(kPrefix, snap.prefix);
            if (p.skeleton.contains(u'['))
                p.skeleton.replace(kLocation, snap.location);
        }

        // Put the driver-quoted values in place of their tokens.
        const QStringView text(p.skeleton);
        sql.resize(0);
        bool quoted = true;
        qsizetype pos = 0;
        for (;;) {
            const qsizetype open = text.indexOf(QChar(kTokenOpen), pos);
            if (open < 0) {
                appendUtf8(sql, text.mid(pos));
                break;
            }
            const qsizetype close = text.indexOf(QChar(kTokenClose), open);
            appendUtf8(sql, text.mid(pos, open - pos));
            const int index = text.mid(open + 1, close - open - 1).toInt();
            raw.resize(0);
            appendUtf8(raw, allValues.at(index));
            char* q = nullptr;
            const size_t n = dbi_conn_quote_string_copy(conn, raw.constData(), &q);
            if (n == 0 || !q) {
                free(q);
                quoted = false;
                break;
            }
            sql.append(q, qsizetype(n));
            free(q);
            pos = close + 1;
        }
        if (!quoted) {
            status.failed = true;
            if (status.error.isEmpty())
                status.error = QStringLiteral("a value could not be quoted for the database");
            break;
        }

        ++status.statementsRun;
        connUsed = true;
        dbi_result r = dbi_conn_query(conn, sql.constData());
        if (!r) {
            const char* message = nullptr;
            const int number = dbi_conn_error(conn, &message);
            if (snap.driver == Driver::MySQL && number == 1065)
                continue; // the server's "empty statement": not a failure
            status.failed = true;
            if (status.error.isEmpty())
                status.error = message ? QString::fromUtf8(message) : QStringLiteral("statement failed");
            break;
        }

        // The fields' keys: a later field of a name already seen writes over the earlier one's column.
        QStringList keys;
        std::vector<Column> columns;
        QList<int> target; // the column of each field
        const unsigned int fields = dbi_result_get_numfields(r);
        if (fields > 0 && fields != DBI_FIELD_ERROR) {
            columns.reserve(fields);
            target.reserve(fields);
            ResultKeys resultKeys(p.skeleton, backslash);
            for (unsigned int i = 1; i <= fields; ++i) {
                const char* name = dbi_result_get_field_name(r, i);
                const int at = resultKeys.place(QString::fromUtf8(name ? name : ""));
                target.append(at);
                columns.emplace_back(resultKeys.keys().at(at), dbi_result_get_field_type_idx(r, i),
                                     dbi_result_get_field_attribs_idx(r, i));
            }
            keys = resultKeys.takeKeys();
        }
        const qsizetype width = keys.size();
        const unsigned long long count = columns.empty() ? 0 : dbi_result_get_numrows(r);
        const bool counted =
            count != DBI_ROW_ERROR && width > 0 &&
            count <= (unsigned long long)(std::numeric_limits<qsizetype>::max() / (width * 32));
        const bool distinctKeys = width == qsizetype(columns.size());
        if (texts) {
            QxTextTable& table = *texts;
            table = QxTextTable();
            table.m_keys = std::move(keys);
            if (counted)
                table.m_cells.reserve(size_t(count) * size_t(width));
            while (!columns.empty() && dbi_result_has_next_row(r)) {
                if (!dbi_result_next_row(r))
                    break;
                if (distinctKeys) {
                    for (unsigned int i = 1; i <= fields; ++i)
                        table.m_cells.push_back(columns[i - 1].appendText(r, i, table.m_text));
                } else {
                    const size_t base = table.m_cells.size();
                    table.m_cells.resize(base + size_t(width));
                    for (unsigned int i = 1; i <= fields; ++i)
                        table.m_cells[base + size_t(target.at(i - 1))] =
                            columns[i - 1].appendText(r, i, table.m_text);
                }
                if (table.m_rows++ == 0 && counted && count > 0) {
                    // A quarter more than the first row's length, times the rows: room enough for most
                    // results at once, also where later rows run longer (larger numbers, say). Beyond a
                    // bound the buffer only grows as it fills.
                    constexpr size_t kMostAtOnce = size_t(1) << 26;
                    const size_t first = table.m_text.size();
                    if (first <= kMostAtOnce / size_t(count))
                        table.m_text.reserve(std::min(kMostAtOnce, first * size_t(count) / 4 * 5) +
                                             size_t(count));
                }
            }
            kept.emplace();
        } else {
            QxTable table;
            table.m_keys = std::move(keys);
            if (counted)
                table.m_cells.reserve(qsizetype(count) * width);
            // The numbers of integer fields are kept beside their texts (not where a name comes twice).
            std::vector<char> integral(columns.size(), 0);
            if (distinctKeys) {
                table.m_integers.resize(columns.size());
                for (size_t i = 0; i < columns.size(); ++i) {
                    integral[i] = columns[i].type == DBI_TYPE_INTEGER;
                    if (integral[i] && counted)
                        table.m_integers[i].reserve(size_t(count));
                }
            }
            while (!columns.empty() && dbi_result_has_next_row(r)) {
                if (!dbi_result_next_row(r))
                    break;
                if (distinctKeys) {
                    for (unsigned int i = 1; i <= fields; ++i) {
                        Column& column = columns[i - 1];
                        table.m_cells.append(column.text(r, i, &table.m_cells, table.m_cells.size()));
                        if (!integral[i - 1])
                            continue;
                        if (column.valueFits) {
                            table.m_integers[i - 1].push_back(column.value);
                        } else {
                            integral[i - 1] = 0;
                            std::vector<qint64>().swap(table.m_integers[i - 1]);
                        }
                    }
                } else {
                    // A later field of the same name writes over a cell: no cell is sure to keep its text.
                    const qsizetype base = table.m_cells.size();
                    table.m_cells.resize(base + width);
                    for (unsigned int i = 1; i <= fields; ++i)
                        table.m_cells[base + target.at(i - 1)] = columns[i - 1].text(r, i, nullptr, 0);
                }
                ++table.m_rows;
            }
            kept = std::move(table);
        }
        dbi_result_free(r);
    }

    closeConnection(conn);
    // Rows of an earlier statement are no answer to a batch that failed part-way.
    if (status.failed)
        return std::nullopt;
    return kept;
}

std::optional<QString> QxLibrary::getLibInfoForProperty(const QString& property)
{
    const std::optional<QxRows> rows = getQueryResults(
        QStringLiteral("SELECT Value FROM [prefix]info WHERE Property = [value:1]"), {property});
    if (!rows || rows->isEmpty())
        return std::nullopt;
    const auto it = rows->constLast().constFind(QStringLiteral("Value"));
    if (it == rows->constLast().cend())
        return std::nullopt;
    return it->toString();
}

// ---- QxTable ------------------------------------------------------------------------------------

QxTable::QxTable(QStringList keys)
{
    for (QString& key : keys) {
        if (!m_keys.contains(key))
            m_keys.append(std::move(key));
    }
}

int QxTable::column(QStringView key) const
{
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        if (m_keys.at(i) == key)
            return int(i);
    }
    return -1;
}

const QString& QxTable::text(qsizetype row, int column) const
{
    static const QString empty;
    if (row < 0 || row >= m_rows || column < 0 || column >= m_keys.size())
        return empty;
    return m_cells.at(row * m_keys.size() + column);
}

std::span<const qint64> QxTable::integers(int column) const
{
    if (column < 0 || size_t(column) >= m_integers.size())
        return {};
    const std::vector<qint64>& numbers = m_integers[size_t(column)];
    return {numbers.data(), std::min(numbers.size(), size_t(m_rows))};
}

QString& QxTable::cell(qsizetype row, int column)
{
    // A cell written to no longer spells its number.
    if (column >= 0 && size_t(column) < m_integers.size() && !m_integers[size_t(column)].empty())
        std::vector<qint64>().swap(m_integers[size_t(column)]);
    Q_ASSERT(row >= 0 && row < m_rows && column >= 0 && column < m_keys.size());
    if (row < 0 || row >= m_rows || column < 0 || column >= m_keys.size()) {
        // Out of range is a caller's fault; it writes to scratch rather than past the table.
        thread_local QString scratch;
        scratch.clear();
        return scratch;
    }
    return m_cells[row * m_keys.size() + column];
}

int QxTable::addColumn(const QString& key)
{
    if (const int existing = column(key); existing >= 0)
        return existing;
    const qsizetype width = m_keys.size();
    m_keys.append(key);
    m_cells.resize(m_rows * (width + 1));
    if (m_rows > 0 && width > 0) {
        // The rows spread out in place, the last cell first: a cell's new place is never before its old
        // one, so every cell moves before its place is taken, and it moves into an empty place, which
        // leaves its old place empty. The new column's cells are those left empty.
        QString* cells = m_cells.data();
        for (qsizetype r = m_rows - 1; r > 0; --r)
            for (qsizetype c = width - 1; c >= 0; --c)
                cells[r * (width + 1) + c] = std::move(cells[r * width + c]);
    }
    return int(width);
}

qsizetype QxTable::appendRow()
{
    m_cells.resize(m_cells.size() + m_keys.size());
    return m_rows++;
}

void QxTable::reserveRows(qsizetype rows)
{
    m_cells.reserve(rows * m_keys.size());
}

namespace {

// The columns of a table in key order: a dictionary is filled fastest in that order, each insert
// landing at its end.
QList<int> keyOrder(const QStringList& keys)
{
    QList<int> order(keys.size());
    for (qsizetype i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return keys.at(a) < keys.at(b); });
    return order;
}

} // namespace

QxRow QxTable::row(qsizetype r) const
{
    QxRow out;
    if (r < 0 || r >= m_rows)
        return out;
    const qsizetype width = m_keys.size();
    for (const int c : keyOrder(m_keys))
        out.insert(out.cend(), m_keys.at(c), m_cells.at(r * width + c));
    return out;
}

QxRows QxTable::rows() const
{
    QxRows out;
    out.reserve(m_rows);
    const QList<int> order = keyOrder(m_keys);
    const qsizetype width = m_keys.size();
    for (qsizetype r = 0; r < m_rows; ++r) {
        QxRow row;
        for (const int c : order)
            row.insert(row.cend(), m_keys.at(c), m_cells.at(r * width + c));
        out.append(std::move(row));
    }
    return out;
}

QxRows QxTable::takeRows(QxTable&& table)
{
    QxRows out;
    out.reserve(table.m_rows);
    const QList<int> order = keyOrder(table.m_keys);
    const qsizetype width = table.m_keys.size();
    for (qsizetype r = 0; r < table.m_rows; ++r) {
        QxRow row;
        for (const int c : order)
            row.insert(row.cend(), table.m_keys.at(c), std::move(table.m_cells[r * width + c]));
        out.append(std::move(row));
    }
    table = QxTable();
    return out;
}

QxTable QxTable::fromRows(const QxRows& rows)
{
    QStringList keys;
    for (const QxRow& row : rows) {
        for (auto it = row.cbegin(); it != row.cend(); ++it) {
            if (!keys.contains(it.key()))
                keys.append(it.key());
        }
    }
    std::sort(keys.begin(), keys.end());
    QxTable table(keys);
    table.reserveRows(rows.size());
    for (const QxRow& row : rows) {
        for (const QString& key : std::as_const(table.m_keys))
            table.m_cells.append(row.value(key).toString());
        ++table.m_rows;
    }
    return table;
}

// ---- QxTextTable --------------------------------------------------------------------------------

int QxTextTable::column(QStringView key) const
{
    const qsizetype at = m_keys.indexOf(key);
    return at < 0 ? -1 : int(at);
}

QStringView QxTextTable::text(qsizetype row, int column) const
{
    if (row < 0 || row >= m_rows || column < 0 || column >= m_keys.size())
        return {};
    const Span& span = m_cells[size_t(row * m_keys.size() + column)];
    return QStringView(m_text.data() + span.start, span.length);
}

QxRow QxTextTable::row(qsizetype r) const
{
    QxRow out;
    if (r < 0 || r >= m_rows)
        return out;
    for (const int c : keyOrder(m_keys))
        out.insert(out.cend(), m_keys.at(c), text(r, c).toString());
    return out;
}
