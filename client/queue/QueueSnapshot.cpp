/*
 * Copies queue metadata out of the shared mirror, then computes play times and playlist text from
 * the copies alone, without the mirror lock. playlistFileText filters each item through
 * savedEntries and adds up playLength, so that each block gets its start offset. The total is
 * known only after the last item, so the body is built first and the header is put in front of it.
 */
#include "client/queue/QueueSnapshot.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/ServerImage.h"

#include <mutex>

namespace qx {

const QStringList kSavedPlaylistKeys = {
    QStringLiteral("URL"),   QStringLiteral("ID"),     QStringLiteral("Type"),     QStringLiteral("Name"),
    QStringLiteral("Artist"), QStringLiteral("Album"), QStringLiteral("FileID"),   QStringLiteral("MD5"),
    QStringLiteral("Mount"), QStringLiteral("Duration"), QStringLiteral("SegIn"), QStringLiteral("SegOut"),
    QStringLiteral("FadeOut")};

bool isSavedPlaylistKey(const QString& key)
{
    return kSavedPlaylistKeys.contains(key);
}

QList<std::pair<QString, QString>> savedEntries(const qxMetaData& meta)
{
    QList<std::pair<QString, QString>> out;
    for (auto it = meta.cbegin(); it != meta.cend(); ++it)
        if (isSavedPlaylistKey(it.key()))
            out.append({it.key(), it.value()});
    return out;
}

float playLength(const qxMetaData& meta, float defSegout)
{
    auto number = [&](const char* key) {
        const auto it = meta.constFind(QString::fromLatin1(key));
        return it == meta.cend() ? 0.0f : floatValueOf(*it);
    };
    float d = number("Duration");
    const float si = number("SegIn");
    float so = number("SegOut");
    const float f = number("FadeOut");
    if (d > 0) {
        // With Duration 200, SegIn 5, SegOut 0, FadeOut 190 and a default of 3, the end becomes
        // 197, then 190 for the earlier fade, and the result is 185.
        if (so == 0)
            so = d - defSegout;
        if (f > 0 && f < so)
            so = f;
        if (d > so)
            d = so;
        d -= si;
    }
    if (!(d > 0)) // also a NaN from a malformed text
        d = 0;
    return d;
}

float defaultSegout(const std::optional<QVariantMap>& settings)
{
    if (!settings)
        return 0;
    return floatValueOf(settings->value(QStringLiteral("def_segout")).toString());
}

QList<qxMetaData> queueSnapshot(ServerImage& image)
{
    QList<qxMetaData> out;
    // Held for the whole walk, so the index and the items' metadata stay as they are while they
    // are copied.
    std::lock_guard m(image.getLock());
    out.reserve(image.getByIndex().size());
    for (const qxItemPtr& item : image.getByIndex())
        if (item && !item->getMetaData().isEmpty())
            out.append(item->getMetaData());
    return out;
}

QString playlistFileText(const QString& name, const QList<qxMetaData>& items, float defSegout,
                         const QString& fingerprint)
{
    QString body;
    float total = 0;
    for (const qxMetaData& meta : items) {
        for (const auto& [key, value] : savedEntries(meta))
            body += key + u'\t' + value + u'\n';
        // Written before the item's own length is added: the first block has offset 0, the second
        // the length of the first.
        body += QStringLiteral("Offset\t") + floatText(total) + QStringLiteral("\n\n");
        total += playLength(meta, defSegout);
    }
    QString head = QStringLiteral("Type\tfilepl\nName\t") + name + QStringLiteral("\nDuration\t") +
                   floatText(total) + QStringLiteral("\nFingerprint\t") + fingerprint +
                   QStringLiteral("\nRevision\t1.0\n\n");
    return head + body;
}

} // namespace qx
