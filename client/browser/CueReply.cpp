/*
 * Turns a reply's text into numbers only after a check of length and characters, since Qt's own
 * number parsing accepts more than this format allows.
 */
#include "client/browser/CueReply.h"

#include <QStringList>
#include <algorithm>

std::optional<CueReply> parseCueReply(const QString& reply)
{
    const QStringList parts = reply.split(u'=');
    // split() keeps empty fields, so "cue==3" passes here and fails at the uid.
    if (parts.size() != 3)
        return std::nullopt;
    const QString& uidText = parts[1];
    const QString& playerText = parts[2];
    const auto allOf = [](const QString& t, auto pred) {
        return !t.isEmpty() && std::all_of(t.cbegin(), t.cend(), pred);
    };
    // toUInt() in base 16 would also take "0x2a" or surrounding blanks.
    if (uidText.size() > 8 || !allOf(uidText, [](QChar c) { return (c >= u'0' && c <= u'9') || (c.toLower() >= u'a' && c.toLower() <= u'f'); }))
        return std::nullopt;
    if (playerText.size() > 9 || !allOf(playerText, [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    CueReply out;
    out.uid = uidText.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    out.player = playerText.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return out;
}
