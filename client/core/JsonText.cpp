#include "client/core/JsonText.h"

#include <QString>
#include <QStringView>
#include <QUtf8StringView>
#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace qx::jsontext {

namespace {

// Writing --------------------------------------------------------------------------------------------------

char hexDigit(unsigned v)
{
    return "0123456789abcdef"[v & 0xf];
}

// The bytes Writer::string() writes for `s`.
qsizetype encodedSize(QStringView s)
{
    qsizetype n = 2;
    const char16_t* p = s.utf16();
    const char16_t* const end = p + s.size();
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            if (c == u'"' || c == u'\\' || c == u'\b' || c == u'\f' || c == u'\n' || c == u'\r' || c == u'\t')
                n += 2;
            else
                n += c >= 0x20 ? 1 : 6;
        } else if (c < 0x800) {
            n += 2;
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            ++p;
            n += 4;
        } else {
            n += 3;
        }
    }
    return n;
}

// Compact JSON written straight into one buffer, which is kept at its full capacity while writing.
class Writer {
public:
    void put(char c)
    {
        room(1);
        *m_w++ = c;
    }

    // `s` as a JSON string: UTF-8, with quotes, backslashes and control characters escaped. A lone
    // surrogate (not text) is written as U+FFFD.
    void string(QStringView s)
    {
        // At most 6 bytes for a UTF-16 unit (an escaped control character), plus the quotes. Near the end
        // of the buffer the exact size is counted first; the buffer grows only when that does not fit.
        const qsizetype most = s.size() * 6 + 2;
        if (m_end - m_w < most)
            room(encodedSize(s));
        char* w = m_w;
        *w++ = '"';
        const char16_t* p = s.utf16();
        const char16_t* const end = p + s.size();
        while (p < end) {
#if defined(__SSE2__)
            // Runs of printable ASCII without quote or backslash, eight units at a time.
            while (end - p >= 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i beyond =
                    _mm_subs_epu16(_mm_sub_epi16(v, _mm_set1_epi16(0x20)), _mm_set1_epi16(0x5e));
                const __m128i special = _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')),
                                                     _mm_cmpeq_epi16(v, _mm_set1_epi16('\\')));
                const __m128i bad = _mm_or_si128(beyond, special);
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(bad, _mm_setzero_si128())) != 0xffff)
                    break;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(v, v));
                p += 8;
                w += 8;
            }
            if (p == end)
                break;
#endif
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
        m_w = w;
    }

    void object(const QVariantMap& object)
    {
        put('{');
        bool first = true;
        for (auto it = object.cbegin(); it != object.cend(); ++it) {
            if (!first)
                put(',');
            first = false;
            string(it.key());
            put(':');
            const QVariant& v = it.value();
            if (v.metaType() == QMetaType::fromType<QString>())
                string(*static_cast<const QString*>(v.constData()));
            else
                string(v.toString());
        }
        put('}');
    }

    qsizetype size() const
    {
        return m_w - m_begin;
    }

    // Room for `count` more items like the first one written, with some to spare: one buffer for the whole
    // text in the usual case, where every row looks alike.
    void planLike(qsizetype count)
    {
        const qsizetype item = size();
        room(2 + item * count + item * count / 4);
    }

    QByteArray take()
    {
        m_buf.resize(size());
        m_begin = m_w = m_end = nullptr;
        return std::move(m_buf);
    }

private:
    void room(qsizetype n)
    {
        if (m_end - m_w >= n)
            return;
        const qsizetype used = size();
        m_buf.resize(used);
        m_buf.reserve(std::max({used + n, m_buf.capacity() * 2, qsizetype(64)}));
        m_buf.resize(m_buf.capacity());
        m_begin = m_buf.data();
        m_w = m_begin + used;
        m_end = m_begin + m_buf.size();
    }

    QByteArray m_buf;
    char* m_begin = nullptr;
    char* m_w = nullptr;
    char* m_end = nullptr;
};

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
        // Built as the map it becomes: a row written by our own writer has its keys sorted, so each key
        // goes at the end, one comparison each, and the value is moved in, not copied.
        std::map<QString, QVariant> m;
        const QString* key = nullptr;
        std::size_t index = 0;
        do {
            if (!objectKey(index++, key) || !take(':'))
                return false;
            QVariant value;
            if (!sharedValue(value))
                return false;
            const std::size_t before = m.size();
            m.emplace_hint(m.end(), *key, std::move(value));
            if (m.size() == before)
                return false;
        } while (take(','));
        if (!take('}'))
            return false;
        out = QVariantMap(std::move(m));
        return true;
    }

private:
    // A short text without escapes that came before (a fingerprint, a fade time, an artist of the rows
    // before) is the text read then, shared, not a new one: a queue repeats such values from row to row.
    // Kept by the hash of their bytes as written, in a small table; a text that is longer, holds an
    // escape, or is not in the table is read as usual and takes its slot.
    static constexpr qsizetype kMaxSharedValue = 40;
    static constexpr std::size_t kValueSlots = 256;
    struct ValueSlot {
        const char* raw = nullptr; // in the text being read, the quotes excluded
        qsizetype size = 0;
        QString text;
    };

    bool sharedValue(QVariant& out)
    {
        skipSpace();
        if (m_p == m_end || *m_p != '"')
            return false;
        const char* const start = m_p + 1;
        const char* const limit = start + std::min<qsizetype>(kMaxSharedValue, m_end - start);
        const char* q = start;
        std::uint32_t hash = 2166136261u;
        while (q < limit && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) {
            hash = (hash ^ static_cast<unsigned char>(*q)) * 16777619u;
            ++q;
        }
        if (q == limit || *q != '"') {
            QString text;
            if (!string(text))
                return false;
            out = QVariant(text);
            return true;
        }
        const qsizetype size = q - start;
        if (m_values.empty())
            m_values.resize(kValueSlots);
        ValueSlot& slot = m_values[hash % kValueSlots];
        if (slot.raw && slot.size == size && std::memcmp(slot.raw, start, std::size_t(size)) == 0) {
            m_p = q + 1;
            out = QVariant(slot.text);
            return true;
        }
        const QUtf8StringView run(start, size);
        if (!run.isValidUtf8())
            return false;
        slot.raw = start;
        slot.size = size;
        slot.text = run.toString();
        m_p = q + 1;
        out = QVariant(slot.text);
        return true;
    }

    // The `index`th key of an object. The rows of a transfer repeat the same keys in the same order, so a
    // key spelled as the one at that place in the object before is that key again, shared, not a new
    // text.
    // Gives the key in `key`, which stays valid until the next key is read.
    bool objectKey(std::size_t index, const QString*& key)
    {
        skipSpace();
        const char* const start = m_p;
        if (index < m_keys.size()) {
            const auto& [raw, text] = m_keys[index];
            if (m_end - start > raw.size() && std::memcmp(start, raw.constData(), size_t(raw.size())) == 0) {
                m_p += raw.size();
                key = &text;
                return true;
            }
        }
        QString text;
        if (!string(text))
            return false;
        QByteArray raw(start, m_p - start);
        if (index == m_keys.size())
            m_keys.emplace_back(std::move(raw), std::move(text));
        else
            m_keys[index] = {std::move(raw), std::move(text)};
        key = &m_keys[index].second;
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
    std::vector<std::pair<QByteArray, QString>> m_keys;
    std::vector<ValueSlot> m_values;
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

// "[" item ("," item)* "]"; the buffer is planned on the first item.
template <typename List, typename WriteItem> QByteArray writeArray(const List& items, WriteItem writeItem)
{
    Writer out;
    out.put('[');
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i)
            out.put(',');
        writeItem(out, items.at(i));
        if (i == 0)
            out.planLike(items.size() - 1);
    }
    out.put(']');
    return out.take();
}

} // namespace

QByteArray writeTextArray(const QStringList& texts)
{
    return writeArray(texts, [](Writer& out, const QString& text) { out.string(text); });
}

QByteArray writeTextObject(const QVariantMap& object)
{
    Writer out;
    out.object(object);
    return out.take();
}

QByteArray writeTextObjectArray(const QList<QVariantMap>& objects)
{
    return writeArray(objects, [](Writer& out, const QVariantMap& object) { out.object(object); });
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
