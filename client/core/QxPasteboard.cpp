#include "client/core/QxPasteboard.h"

#include "client/core/CommandArgs.h"
#include "client/core/JsonText.h"
#include "client/core/NumberText.h"
#include "client/core/database.h"
#include "client/core/fileResolver.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrl>
#include <cmath>
#include <cstring>
#include <utility>

namespace qx {

const QString kFilenamesMimeType = QStringLiteral("application/x-qx-filenames");
const QString kMetaUIDMimeType = QStringLiteral("application/x-qx-meta-uid");
const QString kMetaDataMimeType = QStringLiteral("application/x-qx-meta-data");
const QString kSettingsMimeType = QStringLiteral("application/x-qx-settings");
const QString kUriListMimeType = QStringLiteral("text/uri-list");
const QString kPlainTextMimeType = QStringLiteral("text/plain");

namespace {

const QString kID = QStringLiteral("ID");
const QString kURL = QStringLiteral("URL");
const QString kFingerprint = QStringLiteral("Fingerprint");
const QString kFilePrefix = QStringLiteral("file://");
const QString kFileScheme = QStringLiteral("file");

// A JSON value as a row's text: texts as they are, numbers and booleans as their text, anything else
// none. A number is written exactly: a whole one in decimal digits, which it has only while a 64-bit
// integer holds it (a whole number beyond that, such as 1e38, is none), any other in the form that
// reads back as the same number.
std::optional<QString> textOf(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Double: {
        // Integers that the JSON text gave as such are kept exactly, beyond the precision of a double.
        const QVariant number = v.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            return QString::number(number.toLongLong());
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return std::nullopt;
        if (std::trunc(d) != d)
            return QString::number(d, 'g', 17);
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (d < -kTwoTo63 || d >= kTwoTo63)
            return std::nullopt;
        return QString::number(qint64(d));
    }
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        return std::nullopt;
    }
}

std::optional<QJsonArray> arrayOf(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    return doc.array();
}

std::optional<QStringList> textList(const QByteArray& bytes)
{
    // What our own writer gives is read directly; anything else the general way.
    if (auto texts = jsontext::readTextArray(bytes))
        return texts;
    const auto array = arrayOf(bytes);
    if (!array)
        return std::nullopt;
    QStringList out;
    out.reserve(array->size());
    // An entry that is no text keeps its place as "".
    for (const QJsonValue& v : *array)
        out.append(textOf(v).value_or(QString()));
    return out;
}

QVariantMap textMap(const QJsonObject& o)
{
    QVariantMap m;
    for (auto it = o.begin(); it != o.end(); ++it)
        if (auto t = textOf(it.value()))
            m.insert(it.key(), *t);
    return m;
}

// The local files among the filenames, for other programs (empty and non-file entries cannot be told
// apart there, which is why the lists carry their own filenames).
QList<QUrl> localFileURLs(const QStringList& filenames)
{
    QList<QUrl> urls;
    for (const QString& f : filenames) {
        if (!f.startsWith(u'/'))
            continue;
        if (f.startsWith(QLatin1String("//")) || f.contains(u'%')) {
            urls.append(QUrl::fromLocalFile(f));
            continue;
        }
        // What fromLocalFile() makes of such a path, without its escaping of "%" first.
        QUrl url;
        url.setScheme(kFileScheme);
        url.setPath(f, QUrl::TolerantMode);
        urls.append(std::move(url));
    }
    return urls;
}

QByteArray uriListBytes(const QList<QUrl>& urls)
{
    QByteArray uris;
    for (const QUrl& url : urls)
        uris += url.toEncoded() + "\r\n";
    return uris;
}

// The formats the rows give, in the order a writer declares them, each handed to `put` as its bytes
// (the uri-list as its URLs). With `only`, just that format is made.
template <typename Put> void encode(const PasteboardRows& rows, const QString* only, Put put)
{
    const auto wanted = [only](const QString& type) { return !only || *only == type; };
    if (rows.filenames && wanted(kFilenamesMimeType))
        put(kFilenamesMimeType, jsontext::writeTextArray(*rows.filenames), QList<QUrl>());
    if (rows.uids && wanted(kMetaUIDMimeType))
        put(kMetaUIDMimeType, jsontext::writeTextArray(*rows.uids), QList<QUrl>());
    if (rows.data && wanted(kMetaDataMimeType))
        put(kMetaDataMimeType, jsontext::writeTextObjectArray(*rows.data), QList<QUrl>());
    if (rows.settings && wanted(kSettingsMimeType))
        put(kSettingsMimeType, jsontext::writeTextObject(settingsForPasteboard(*rows.settings)),
            QList<QUrl>());
    if (rows.filenames && wanted(kUriListMimeType)) {
        QList<QUrl> urls = localFileURLs(*rows.filenames);
        if (!urls.isEmpty())
            put(kUriListMimeType, QByteArray(), std::move(urls));
    }
    if (!rows.text.isEmpty() && wanted(kPlainTextMimeType))
        put(kPlainTextMimeType, rows.text.toUtf8(), QList<QUrl>());
}

// The value of a row's key as a text, without a copy of the variant.
QString rowText(const QVariantMap& row, const QString& key)
{
    const auto it = row.constFind(key);
    if (it == row.cend())
        return {};
    if (it->metaType() == QMetaType::fromType<QString>())
        return *static_cast<const QString*>(it->constData());
    return it->toString();
}

bool isHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

int hexValue(char16_t c)
{
    return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10;
}

// Characters that stand for themselves in the path of a URL: letters, digits, "-._~", the
// sub-delimiters, ":", "@" and the slash.
bool isPlainPathChar(char16_t c)
{
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    static constexpr char kOthers[] = "-._~/!$&'()*+,;=:@";
    return c < 0x80 && std::memchr(kOthers, int(c), sizeof kOthers - 1);
}

// The path of a "file:///" address made only of plain path characters and escapes of printable ASCII
// other than the slash and the percent sign, as QUrl gives it for such an address; none for any other
// address (which QUrl then reads).
std::optional<QString> plainFilePath(const QString& address)
{
    constexpr qsizetype kPrefix = 7; // "file://"
    if (address.size() <= kPrefix || address.at(kPrefix) != u'/')
        return std::nullopt;
    const QStringView view(address);
    const char16_t* p = view.utf16() + kPrefix;
    const char16_t* const end = view.utf16() + view.size();
    QString path(end - p, Qt::Uninitialized);
    char16_t* w = reinterpret_cast<char16_t*>(path.data());
    char16_t* const first = w;
    while (p < end) {
        const char16_t c = *p++;
        if (c == u'%') {
            if (end - p < 2 || !isHexDigit(p[0]) || !isHexDigit(p[1]))
                return std::nullopt;
            const char16_t v = char16_t(hexValue(p[0]) * 16 + hexValue(p[1]));
            if (v < 0x20 || v >= 0x7f || v == u'/' || v == u'%')
                return std::nullopt;
            *w++ = v;
            p += 2;
        } else if (isPlainPathChar(c)) {
            *w++ = c;
        } else {
            return std::nullopt;
        }
    }
    path.truncate(w - first);
    return path;
}

} // namespace

// PasteboardRows ------------------------------------------------------------------------------------------

qsizetype PasteboardRows::entryCount() const
{
    if (hasUnequalLists())
        return 0;
    if (filenames)
        return filenames->size();
    if (data)
        return data->size();
    if (uids)
        return uids->size();
    return 0;
}

bool PasteboardRows::hasUnequalLists() const
{
    qsizetype n = -1;
    const auto differs = [&n](qsizetype size) {
        if (n < 0)
            n = size;
        return size != n;
    };
    // Every present list is looked at, in this order.
    const bool f = filenames && differs(filenames->size());
    const bool d = data && differs(data->size());
    const bool u = uids && differs(uids->size());
    return f || d || u;
}

std::optional<QString> PasteboardRows::filenameAt(qsizetype i) const
{
    if (!filenames || i < 0 || i >= filenames->size())
        return std::nullopt;
    return filenames->at(i);
}

std::optional<QVariantMap> PasteboardRows::dataAt(qsizetype i) const
{
    if (!data || i < 0 || i >= data->size())
        return std::nullopt;
    return data->at(i);
}

std::optional<QString> PasteboardRows::uidAt(qsizetype i) const
{
    if (!uids || i < 0 || i >= uids->size())
        return std::nullopt;
    return uids->at(i);
}

// Writing and reading -----------------------------------------------------------------------------------

void writePasteboard(QMimeData* mime, const PasteboardRows& rows)
{
    if (!mime)
        return;
    if (rows.data && (!rows.filenames || rows.filenames->size() != rows.data->size())) {
        // One filenames entry per data row, whatever the writer gave: readers match the lists by
        // position.
        if (rows.filenames)
            qWarning("pasteboard: %lld filenames for %lld rows; made again from the rows' addresses",
                     qlonglong(rows.filenames->size()), qlonglong(rows.data->size()));
        PasteboardRows matched = rows;
        fillAddresses(matched, nullptr);
        if (!rows.text.isEmpty())
            matched.text = rows.text;
        writePasteboard(mime, matched);
        return;
    }
    encode(rows, nullptr, [mime](const QString& type, QByteArray bytes, QList<QUrl> urls) {
        // The uri-list is handed over as the URLs QMimeData keeps it as, not as text for it to parse.
        if (type == kUriListMimeType)
            mime->setUrls(urls);
        else
            mime->setData(type, bytes);
    });
}

PasteboardRows readPasteboard(const QMimeData* mime)
{
    PasteboardRows rows;
    if (!mime)
        return rows;
    if (mime->hasFormat(kMetaUIDMimeType))
        rows.uids = textList(mime->data(kMetaUIDMimeType));
    if (mime->hasFormat(kMetaDataMimeType)) {
        const QByteArray bytes = mime->data(kMetaDataMimeType);
        if (auto data = jsontext::readTextObjectArray(bytes)) {
            rows.data = std::move(*data);
        } else if (const auto array = arrayOf(bytes)) {
            QList<QVariantMap> data;
            data.reserve(array->size());
            for (const QJsonValue& v : *array)
                data.append(v.isObject() ? textMap(v.toObject()) : QVariantMap());
            rows.data = data;
        }
    }
    if (mime->hasFormat(kFilenamesMimeType)) {
        rows.filenames = textList(mime->data(kFilenamesMimeType));
    } else if (!rows.data && mime->hasFormat(kUriListMimeType)) {
        // Files from another program. Beside data rows the uri-list (local files only) is no list of
        // one entry per row: the rows are read from their data alone.
        QStringList files;
        for (const QUrl& url : mime->urls())
            files.append(url.isLocalFile() ? url.toLocalFile() : QString());
        rows.filenames = files;
    }
    if (mime->hasFormat(kSettingsMimeType)) {
        const QByteArray bytes = mime->data(kSettingsMimeType);
        if (auto settings = jsontext::readTextObject(bytes)) {
            rows.settings = std::move(*settings);
        } else {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
            if (error.error == QJsonParseError::NoError && doc.isObject())
                rows.settings = textMap(doc.object());
        }
    }
    if (mime->hasText())
        rows.text = mime->text();
    return rows;
}

PasteboardRows readPasteboardWithoutLookups(const QMimeData* mime)
{
    if (const auto* lazy = qobject_cast<const LazyRowsMimeData*>(mime))
        return lazy->unresolvedRows();
    return readPasteboard(mime);
}

// Addresses -----------------------------------------------------------------------------------------------

QString filenameForAddress(const QString& address)
{
    if (address.size() > kFilePrefix.size() && address.startsWith(kFilePrefix)) {
        if (auto path = plainFilePath(address))
            return *path;
        const QUrl url(address);
        if (url.isValid() && url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (!path.isEmpty())
                return path;
        }
    }
    return address;
}

QString fileURLForPath(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QString absolute = QDir::isAbsolutePath(path) ? path : QFileInfo(path).absoluteFilePath();
    return QString::fromLatin1(QUrl::fromLocalFile(absolute).toEncoded());
}

QVariantMap settingsForPasteboard(const QVariantMap& settings)
{
    QVariantMap out;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        if (!it.key().endsWith(QLatin1String("_pw"), Qt::CaseInsensitive))
            out.insert(it.key(), it.value());
    return out;
}

QString addressOfRow(const QVariantMap& row, const LibraryURLLookup& libraryURL)
{
    if (libraryURL) {
        const qint64 id = intValueOf(rowText(row, kID));
        if (id > 0 && id <= qint64(UINT32_MAX)) {
            if (const auto url = libraryURL(quint32(id)); url && !url->isEmpty())
                return *url;
        }
    }
    return rowText(row, kURL);
}

void fillAddresses(PasteboardRows& rows, const LibraryURLLookup& libraryURL)
{
    QStringList files;
    QString text;
    if (rows.data) {
        files.reserve(rows.data->size());
        for (const QVariantMap& row : *rows.data) {
            const QString address = addressOfRow(row, libraryURL);
            // One entry per row, also for a row without address: the lists stay matched.
            files.append(address.isEmpty() ? QString() : filenameForAddress(address));
            if (address.isEmpty())
                continue;
            if (text.isEmpty())
                text.reserve((address.size() + 1) * rows.data->size() * 5 / 4);
            text += address;
            text += u'\n';
        }
    }
    rows.filenames = files;
    rows.text = text;
}

QStringList readerAddresses(const PasteboardRows& rows,
                            const std::function<bool(const QVariant&)>& sameLibrary)
{
    QStringList out;
    if (rows.data && !rows.data->isEmpty()) {
        for (const QVariantMap& row : *rows.data) {
            const qint64 id = intValueOf(row.value(kID));
            QString address;
            if (id > 0 && sameLibrary && sameLibrary(row.value(kFingerprint)))
                address = QStringLiteral("item:///") + QString::number(id);
            else
                address = row.value(kURL).toString();
            out.append(isSingleLine(address) ? address : QString());
        }
        return out;
    }
    if (rows.filenames)
        for (const QString& path : *rows.filenames)
            out.append(fileURLForPath(path));
    return out;
}

// LibraryAddressLookup ----------------------------------------------------------------------------------

LibraryAddressLookup::LibraryAddressLookup(const std::optional<QVariantMap>& settings,
                                           sshTunnelController* tunnel)
{
    if (!settings)
        return;
    m_library = std::make_shared<QxLibrary>(*settings, tunnel);
    m_resolver = std::make_unique<fileResolver>(m_library);
}

LibraryAddressLookup::~LibraryAddressLookup() = default;

std::optional<QString> LibraryAddressLookup::operator()(quint32 itemID)
{
    if (!m_resolver || itemID == 0)
        return std::nullopt;
    ++m_lookups;
    QVariantMap properties;
    m_resolver->fileProperties(properties, itemID);
    const QString url = properties.value(kURL).toString();
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

// LazyRowsMimeData --------------------------------------------------------------------------------------

LazyRowsMimeData::LazyRowsMimeData(PasteboardRows rows, std::function<LibraryURLLookup()> makeLookup)
    : m_rows(std::move(rows)), m_makeLookup(std::move(makeLookup))
{
    if (!m_rows.filenames)
        m_rows.filenames = QStringList();
}

QStringList LazyRowsMimeData::formats() const
{
    QStringList out{kFilenamesMimeType};
    if (m_rows.uids)
        out << kMetaUIDMimeType;
    if (m_rows.data)
        out << kMetaDataMimeType;
    if (m_rows.settings)
        out << kSettingsMimeType;
    // Offered before the look-up: a drop target asks which formats there are before it reads one.
    if (m_rows.data && !m_rows.data->isEmpty())
        out << kUriListMimeType << kPlainTextMimeType;
    return out;
}

bool LazyRowsMimeData::hasFormat(const QString& mimeType) const
{
    return formats().contains(mimeType);
}

bool LazyRowsMimeData::resolved() const
{
    std::lock_guard g(m_lock);
    return m_resolved;
}

PasteboardRows LazyRowsMimeData::unresolvedRows() const
{
    std::lock_guard g(m_lock);
    PasteboardRows rows = m_rows;
    if (!m_resolved && rows.data)
        rows.filenames.reset();
    return rows;
}

std::function<LibraryURLLookup()> LazyRowsMimeData::lookupMaker() const
{
    std::lock_guard g(m_lock);
    return m_resolved ? std::function<LibraryURLLookup()>() : m_makeLookup;
}

void LazyRowsMimeData::resolve() const
{
    // Held by the caller.
    if (m_resolved)
        return;
    m_resolved = true;
    if (!m_rows.data) {
        // Files only: F is what the writer gave.
        m_makeLookup = nullptr;
        return;
    }
    LibraryURLLookup lookup = m_makeLookup ? m_makeLookup() : LibraryURLLookup();
    m_makeLookup = nullptr;
    fillAddresses(m_rows, lookup);
}

QVariant LazyRowsMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    Q_UNUSED(type);
    std::lock_guard g(m_lock);
    const bool needsAddresses =
        mimeType == kFilenamesMimeType || mimeType == kUriListMimeType || mimeType == kPlainTextMimeType;
    if (needsAddresses)
        resolve();
    QVariant out;
    encode(m_rows, &mimeType, [&out](const QString& type, QByteArray bytes, const QList<QUrl>& urls) {
        out = type == kUriListMimeType ? uriListBytes(urls) : bytes;
    });
    return out;
}

} // namespace qx
