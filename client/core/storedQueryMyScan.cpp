#include "client/core/storedQueryMyScan.h"

#include "client/core/storedQueryEngine.h"

#include <vector>

namespace qxstored::mysql {

namespace {

// One token outside texts, names and comments: a word (its upper-case spelling), a quoted text or name,
// or one punctuation character.
struct Token {
    enum Kind { Word, Quoted, Punct } kind;
    qsizetype start; // byte offset in the text
    int depth;       // brackets open around it; a bracket counts itself
    QByteArray word; // Word: upper case; Punct: the character
};

bool isWordByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
}

// The server's blanks (the character set's space class) and control characters.
bool isBlankOrControl(unsigned char c)
{
    return c <= 0x20 || c == 0x7f;
}

struct Scanner {
    QByteArrayView s;
    std::vector<Token> tokens;
    qsizetype end = 0; // where the statement ends (before a trailing ";" and what follows it)
    QString refusal;

    bool refuse(const QString& why)
    {
        refusal = why;
        return false;
    }

    // The end of the quoted text or name opening at i, past its closing quote; -1 when it stays open.
    qsizetype quotedEnd(qsizetype i) const
    {
        const char q = s[i];
        for (qsizetype j = i + 1; j < s.size(); ++j) {
            if (s[j] == '\\' && q != '`') {
                ++j;
                continue;
            }
            if (s[j] == q) {
                if (j + 1 < s.size() && s[j + 1] == q) {
                    ++j;
                    continue;
                }
                return j + 1;
            }
        }
        return -1;
    }

    // The end of the comment at i, past it; 0 when no comment opens at i; -1 when it cannot be settled.
    qsizetype commentEnd(qsizetype i)
    {
        const char c = s[i];
        const qsizetype n = s.size();
        if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-' &&
                         (i + 2 == n || isBlankOrControl(static_cast<unsigned char>(s[i + 2]))))) {
            const qsizetype nl = s.indexOf('\n', i);
            return nl < 0 ? n : nl + 1;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const QByteArrayView rest = s.sliced(i + 2);
            if (rest.startsWith("!") || rest.startsWith("M!")) {
                refuse(QStringLiteral("it holds an executable comment (/*! or /*M!), whose text the server "
                                      "runs or skips by its version"));
                return -1;
            }
            const qsizetype close = rest.indexOf("*/");
            if (close < 0) {
                refuse(QStringLiteral("it leaves a comment open"));
                return -1;
            }
            return i + 2 + close + 2;
        }
        return 0;
    }

    bool blankOrComment(qsizetype& i)
    {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            return true;
        }
        const qsizetype next = commentEnd(i);
        if (next == 0)
            return false;
        if (next > 0)
            i = next;
        return true;
    }

    bool scan()
    {
        if (s.contains('\0'))
            return refuse(QStringLiteral("it holds a NUL character"));
        int depth = 0;
        qsizetype i = 0;
        const qsizetype n = s.size();
        while (i < n) {
            if (blankOrComment(i)) {
                if (!refusal.isEmpty())
                    return false;
                continue;
            }
            const char c = s[i];
            if (c == '\'' || c == '"' || c == '`') {
                const qsizetype next = quotedEnd(i);
                if (next < 0)
                    return refuse(c == '`' ? QStringLiteral("it leaves a quoted name open")
                                           : QStringLiteral("it leaves a quoted text open"));
                tokens.push_back({Token::Quoted, i, depth, {}});
                i = next;
                continue;
            }
            if (isWordByte(static_cast<unsigned char>(c))) {
                qsizetype j = i;
                while (j < n && isWordByte(static_cast<unsigned char>(s[j])))
                    ++j;
                tokens.push_back({Token::Word, i, depth, s.sliced(i, j - i).toByteArray().toUpper()});
                i = j;
                continue;
            }
            if (c == ';') {
                // Only blanks, comments and more ";" may follow: the statement ends here.
                for (qsizetype j = i + 1; j < n;) {
                    if (s[j] == ';') {
                        ++j;
                        continue;
                    }
                    if (!blankOrComment(j))
                        return refuse(detail::kMoreThanOne);
                    if (!refusal.isEmpty())
                        return false;
                }
                end = i;
                return true;
            }
            if (c == '(')
                ++depth;
            tokens.push_back({Token::Punct, i, depth, QByteArray(1, c)});
            if (c == ')' && --depth < 0)
                return refuse(QStringLiteral("it closes a bracket it did not open"));
            ++i;
        }
        if (depth != 0)
            return refuse(QStringLiteral("it leaves a bracket open"));
        end = n;
        return true;
    }

    // A word the server reads as a keyword: not a name after "." nor a variable after "@".
    bool keyword(size_t k, const char* word) const
    {
        if (k >= tokens.size() || tokens[k].kind != Token::Word || tokens[k].word != word)
            return false;
        return k == 0 || tokens[k - 1].kind != Token::Punct ||
               (tokens[k - 1].word != "." && tokens[k - 1].word != "@");
    }

    // FOR UPDATE and LOCK IN SHARE MODE, at any depth: FOR and LOCK are reserved words.
    bool locksRows() const
    {
        for (size_t k = 0; k < tokens.size(); ++k) {
            if ((keyword(k, "FOR") && keyword(k + 1, "UPDATE")) || (keyword(k, "LOCK") && keyword(k + 1, "IN")))
                return true;
        }
        return false;
    }

    // Where the query after a leading WITH clause begins: past "WITH [RECURSIVE] name [(columns)] AS
    // (query) [, ...]". -1 when the clause does not read so (the server then says what is wrong).
    qsizetype afterWith() const
    {
        size_t k = 1;
        if (keyword(k, "RECURSIVE"))
            ++k;
        for (;;) {
            // The name, then an optional column list, then AS and the bracketed query.
            if (k >= tokens.size() || tokens[k].depth != 0 || tokens[k].kind == Token::Punct)
                return -1;
            ++k;
            auto skipGroup = [&] {
                // tokens[k] is a "(" at the top: past its ")" (both count themselves inside).
                ++k;
                while (k < tokens.size() && !(tokens[k].kind == Token::Punct && tokens[k].word == ")" &&
                                              tokens[k].depth == 1))
                    ++k;
                if (k < tokens.size())
                    ++k;
            };
            if (k < tokens.size() && tokens[k].kind == Token::Punct && tokens[k].word == "(")
                skipGroup();
            if (!keyword(k, "AS"))
                return -1;
            ++k;
            if (k >= tokens.size() || tokens[k].kind != Token::Punct || tokens[k].word != "(")
                return -1;
            skipGroup();
            if (k < tokens.size() && tokens[k].kind == Token::Punct && tokens[k].word == ",") {
                ++k;
                continue;
            }
            return k < tokens.size() ? tokens[k].start : -1;
        }
    }
};

} // namespace

Held holdAsQuery(QByteArrayView text, qint64 rows)
{
    Scanner sc{text, {}, 0, {}};
    if (!sc.scan())
        return {sc.refusal, {}};
    if (sc.tokens.empty())
        return {detail::kNoStatement, {}};
    if (sc.locksRows())
        return {QStringLiteral("it locks the rows it reads"), {}};
    qsizetype query = sc.tokens.front().start;
    if (sc.keyword(0, "WITH")) {
        query = sc.afterWith();
        if (query < 0)
            return {QStringLiteral("it is not one valid statement: its WITH clause does not read as "
                                   "WITH name AS (query), ... followed by a query"),
                    {}};
    }
    const QByteArray limit =
        rows < 0 ? QByteArray("18446744073709551615") : QByteArray::number(rows + 1);
    QByteArray sql;
    sql.reserve(sc.end + 64);
    sql += text.first(query);
    // Each piece on a line of its own: a comment at the end of the text ends before the brackets close.
    sql += "\nSELECT * FROM ((\n";
    sql += text.sliced(query, sc.end - query);
    sql += "\n) LIMIT " + limit + ") AS q";
    return {QString(), sql};
}

} // namespace qxstored::mysql
