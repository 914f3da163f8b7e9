#include "client/core/JsonText.h"

#include <QString>
#include <QStringView>
#include <QUtf8StringView>
#include <cstring>
#include <utility>

namespace qx::jsontext {

namespace {

// Writing --------------------------------------------------------------------------------------------------

char hexDigit(unsigned v)
{
    return "0123456789abcdef"[v & 0xf];
}

// Appends `s` as a JSON string: UTF-8, with quotes, backslashes and control characters escaped. A lone
// surrogate (not text) is written as U+FFFD.
void appendString(QByteArray& out, QStringView s)
{
    const qsizetype start = out.size();
    // At most 6 bytes for a UTF-16 unit (an escaped control character), plus the quotes.
    out.resize(start + s.size() * 6 + 2);
    char* w = out.data() + start;
    *w++ = '"';
    const char16_t* p = s.utf16();
    const char16_t* const end = p + s.size();
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            if (c == u'"' || c == u'\\') {
                *w++ = '\\';
                *w++ = char(c);
            } else if (c >= 0x20) {
                *w++ = char(c);
            } else {
                *w++ = '\\';
                switch (c) {
                case u'\b':
                    *w++ = 'b';
                    break;
                case u'\f':
                    *w++ = 'f';
                    break;
                case u'\n':
                    *w++ = 'n';
                    break;
                case u'\r':
                    *w++ = 'r';
                    break;
                case u'\t':
                    *w++ = 't';
                    break;
                default:
                    *w++ = 'u';
                    *w++ = '0';
                    *w++ = '0';
                    *w++ = hexDigit(c >> 4);
                    *w++ = hexDigit(c);
                }
            }
        } else if (c < 0x800) {
            *w++ = char(0xc0 | (c >> 6));
            *w++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            const char32_t u = QChar::surrogateToUcs4(c, *p++);
            *w++ = char(0xf0 | (u >> 18));
            *w++ = char(0x80 | ((u >> 12) & 0x3f));
            *w++ = char(0x80 | ((u >> 6) & 0x3f));
            *w++ = char(0x80 | (u & 0x3f));
        } else {
            const char16_t v = QChar::isSurrogate(c) ? char16_t(0xfffd) : c;
            *w++ = char(0xe0 | (v >> 12));
            *w++ = char(0x80 | ((v >> 6) & 0x3f));
            *w++ = char(0x80 | (v & 0x3f));
        }
    }
    *w++ = '"';
    out.resize(w - out.data());
}

void appendObject(QByteArray& out, const QVariantMap& object)
{
    out += '{';
    bool first = true;
    for (auto it = object.cbegin(); it != object.cend(); ++it) {
        if (!first)
            out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        const QVariant& v = it.value();
        if (v.metaType() == QMetaType::fromType<QString>())
            appendString(out, *static_cast<const QString*>(v.constData()));
        else
            appendString(out, v.toString());
    }
    out += '}';
}

// Reading --------------------------------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(const QByteArray& json) : m_p(json.constData()), m_end(json.constData() + json.size()) {}

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }
    // Skips white space, then takes `c` if it comes next.
    bool take(char c)
    {
        skipSpace();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        skipSpace();
        return m_p == m_end;
    }

    // A JSON string; false for anything else, for text that is not UTF-8 and for a lone surrogate.
    bool string(QString& out)
    {
        if (!take('"'))
            return false;
        const char* const start = m_p;
        while (m_p < m_end && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20)
            ++m_p;
        if (m_p == m_end || static_cast<unsigned char>(*m_p) < 0x20)
            return false;
        if (*m_p == '"') {
            const QUtf8StringView run(start, m_p - start);
            if (!run.isValidUtf8())
                return false;
            out = run.toString();
            ++m_p;
            return true;
        }
        // With escapes: gathered as UTF-8, then checked and converted once.
        m_buffer.clear();
        m_buffer.append(start, m_p - start);
        while (m_p < m_end && *m_p != '"') {
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c < 0x20)
                return false;
            if (c != '\\') {
                m_buffer += char(c);
                ++m_p;
                continue;
            }
            if (++m_p == m_end)
                return false;
            const char e = *m_p++;
            switch (e) {
            case '"':
                m_buffer += '"';
                break;
            case '\\':
                m_buffer += '\\';
                break;
            case '/':
                m_buffer += '/';
                break;
            case 'b':
                m_buffer += '\b';
                break;
            case 'f':
                m_buffer += '\f';
                break;
            case 'n':
                m_buffer += '\n';
                break;
            case 'r':
                m_buffer += '\r';
                break;
            case 't':
                m_buffer += '\t';
                break;
            case 'u': {
                char32_t u = 0;
                if (!hex4(u))
                    return false;
                if (QChar::isHighSurrogate(u)) {
                    char32_t low = 0;
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                        return false;
                    m_p += 2;
                    if (!hex4(low) || !QChar::isLowSurrogate(low))
                        return false;
                    u = QChar::surrogateToUcs4(char16_t(u), char16_t(low));
                } else if (QChar::isSurrogate(u)) {
                    return false;
                }
                appendUtf8(u);
                break;
            }
            default:
                return false;
            }
        }
        if (m_p == m_end)
            return false;
        ++m_p;
        if (!QUtf8StringView(m_buffer).isValidUtf8())
            return false;
        out = QString::fromUtf8(m_buffer);
        return true;
    }

    // An object whose values are all strings; false on a repeated key.
    bool object(QVariantMap& out)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        QString key, value;
        qsizetype index = 0;
        do {
            if (!objectKey(index++, key) || !take(':') || !string(value))
                return false;
            if (out.isEmpty() || out.lastKey() < key) {
                // Keys written by our own writer come sorted: each goes at the end.
                out.insert(out.cend(), key, value);
            } else {
                if (out.contains(key))
                    return false;
                out.insert(key, value);
            }
        } while (take(','));
        return take('}');
    }

private:
    // The `index`th key of an object. The rows of a transfer repeat the same keys in the same order, so a
    // key spelled as the one at that place in the object before is that key again, shared, not a new
    // text.
    bool objectKey(qsizetype index, QString& key)
    {
        skipSpace();
        const char* const start = m_p;
        if (index < m_keys.size()) {
            const QByteArray& raw = m_keys.at(index).first;
            if (m_end - start > raw.size() && std::memcmp(start, raw.constData(), size_t(raw.size())) == 0) {
                m_p += raw.size();
                key = m_keys.at(index).second;
                return true;
            }
        }
        if (!string(key))
            return false;
        const QByteArray raw(start, m_p - start);
        if (index < m_keys.size())
            m_keys[index] = {raw, key};
        else if (index == m_keys.size())
            m_keys.append({raw, key});
        return true;
    }

    bool hex4(char32_t& out)
    {
        if (m_end - m_p < 4)
            return false;
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_p++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= char32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= char32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= char32_t(c - 'A' + 10);
            else
                return false;
        }
        out = v;
        return true;
    }
    void appendUtf8(char32_t u)
    {
        if (u < 0x80) {
            m_buffer += char(u);
        } else if (u < 0x800) {
            m_buffer += char(0xc0 | (u >> 6));
            m_buffer += char(0x80 | (u & 0x3f));
        } else if (u < 0x10000) {
            m_buffer += char(0xe0 | (u >> 12));
            m_buffer += char(0x80 | ((u >> 6) & 0x3f));
            m_buffer += char(0x80 | (u & 0x3f));
        } else {
            m_buffer += char(0xf0 | (u >> 18));
            m_buffer += char(0x80 | ((u >> 12) & 0x3f));
            m_buffer += char(0x80 | ((u >> 6) & 0x3f));
            m_buffer += char(0x80 | (u & 0x3f));
        }
    }

    const char* m_p;
    const char* const m_end;
    QByteArray m_buffer;
    // The keys of the object before, as written (quotes included) and as read.
    QList<std::pair<QByteArray, QString>> m_keys;
};

// "[" item ("," item)* "]" or "[]", then the end of the text.
template <typename T, typename ReadItem>
std::optional<QList<T>> readArray(const QByteArray& json, ReadItem readItem)
{
    Reader r(json);
    if (!r.take('['))
        return std::nullopt;
    QList<T> out;
    if (!r.take(']')) {
        do {
            T item;
            if (!readItem(r, item))
                return std::nullopt;
            out.append(std::move(item));
        } while (r.take(','));
        if (!r.take(']'))
            return std::nullopt;
    }
    if (!r.atEnd())
        return std::nullopt;
    return out;
}

} // namespace

QByteArray writeTextArray(const QStringList& texts)
{
    QByteArray out;
    out += '[';
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i)
            out += ',';
        appendString(out, texts.at(i));
    }
    out += ']';
    return out;
}

QByteArray writeTextObject(const QVariantMap& object)
{
    QByteArray out;
    appendObject(out, object);
    return out;
}

QByteArray writeTextObjectArray(const QList<QVariantMap>& objects)
{
    QByteArray out;
    out += '[';
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (i)
            out += ',';
        appendObject(out, objects.at(i));
    }
    out += ']';
    return out;
}

std::optional<QStringList> readTextArray(const QByteArray& json)
{
    return readArray<QString>(json, [](Reader& r, QString& s) { return r.string(s); });
}

std::optional<QVariantMap> readTextObject(const QByteArray& json)
{
    Reader r(json);
    QVariantMap out;
    if (!r.object(out) || !r.atEnd())
        return std::nullopt;
    return out;
}

std::optional<QList<QVariantMap>> readTextObjectArray(const QByteArray& json)
{
    return readArray<QVariantMap>(json, [](Reader& r, QVariantMap& m) { return r.object(m); });
}

} // namespace qx::jsontext
