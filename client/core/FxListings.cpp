/*
 * Parses the text replies of the effects host into rows, maps and name lists. The tabular parsers
 * pass the lines after their header to forEachRow, which skips empty ones and hands the split
 * fields to a lambda that builds the result. No state is kept between calls. An empty reply gives
 * an empty or absent result, depending on the return type.
 */
#include "client/core/FxListings.h"

#include "client/core/NumberText.h"

namespace qx {

namespace {

const QString kSubtype = QStringLiteral("Subtype");
const QString kMfg = QStringLiteral("Mfg");
const QString kName = QStringLiteral("Name");

QStringList linesOf(const QString& reply)
{
    return reply.split(QLatin1Char('\n'));
}

// Calls row(fields) for every line from `first` on that is not empty, split at tabs.
template <typename Row> void forEachRow(const QStringList& lines, qsizetype first, Row&& row)
{
    for (qsizetype i = first; i < lines.size(); ++i) {
        // split() returns at least one field, so the callbacks may read f[0] unchecked.
        if (!lines[i].isEmpty())
            row(lines[i].split(QLatin1Char('\t')));
    }
}

} // namespace

QList<FxRow> fxUnitsFromReply(const QString& reply)
{
    QList<FxRow> out;
    if (reply.isEmpty())
        return out;
    forEachRow(linesOf(reply), 1, [&](const QStringList& f) {
        FxRow unit;
        unit.insert(kSubtype, f[0]);
        if (f.size() > 1)
            unit.insert(kMfg, f[1]);
        if (f.size() > 2)
            unit.insert(kName, f[2]);
        out.append(unit);
    });
    return out;
}

FxSlotsReply fxSlotsFromReply(const QString& reply)
{
    FxSlotsReply out;
    if (reply.isEmpty())
        return out;
    const QStringList lines = linesOf(reply);
    const QStringList cue = lines[0].split(QLatin1Char('='));
    if (cue.size() >= 2) {
        out.hasCue = true;
        out.cue = intValueOf(cue[1]) != 0;
    }
    static const QString keys[] = {
        QStringLiteral("Slot"), QStringLiteral("Rev"), QStringLiteral("Bypass"), kSubtype, kMfg, kName};
    forEachRow(lines, 2, [&](const QStringList& f) {
        FxRow row;
        // Unlike in fxUnitsFromReply, a short line still gets all six keys: "3" alone gives Slot
        // "3", Rev "0" and four empty texts.
        for (int k = 0; k < 6; ++k)
            row.insert(keys[k], k < f.size() ? f[k] : (k == 1 ? QStringLiteral("0") : QString()));
        out.rows.append(row);
    });
    return out;
}

QMap<QString, FxRow> paramDictionaryFromReply(const QString& reply)
{
    QMap<QString, FxRow> out;
    if (reply.isEmpty())
        return out;
    static const QString keys[] = {kName,
                                   QStringLiteral("Value"),
                                   QStringLiteral("Min"),
                                   QStringLiteral("Max"),
                                   QStringLiteral("Default"),
                                   QStringLiteral("UnitID"),
                                   QStringLiteral("Clump"),
                                   QStringLiteral("Flags"),
                                   QStringLiteral("UnitName")};
    forEachRow(linesOf(reply), 1, [&](const QStringList& f) {
        FxRow param;
        // Field 0 is the ID, so field k belongs to keys[k - 1]; fields past the ninth are ignored.
        for (qsizetype k = 1; k < f.size() && k <= 9; ++k)
            param.insert(keys[k - 1], f[k]);
        out.insert(f[0], param);
    });
    return out;
}

std::optional<QStringList> presetArrayFromReply(const QString& reply)
{
    if (reply.isEmpty())
        return std::nullopt;
    const QStringList lines = linesOf(reply);
    // A single line gives no list, whereas a header followed by lines without a second field gives
    // an empty one.
    if (lines.size() < 2)
        return std::nullopt;
    QStringList out;
    // An empty line has one field and names no preset.
    forEachRow(lines, 1, [&](const QStringList& f) {
        if (f.size() >= 2)
            out.append(f[1]);
    });
    return out;
}

QStringList valueStringsFromReply(const QString& reply)
{
    QStringList lines = linesOf(reply);
    // Only the tail is trimmed, because positions are values: "Off\n\nOn\n" gives "Off", "", "On",
    // and "On" stays value 2.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

std::optional<FxFileList> fxFilesFromReply(const QString& reply)
{
    if (reply.isEmpty())
        return std::nullopt;
    const QStringList lines = linesOf(reply);
    FxFileList out;
    out.directory = lines[0];
    // "dir\na\nb\n" splits into four lines, the last one empty, so the names are "a" and "b".
    for (qsizetype i = 1; i + 1 < lines.size(); ++i)
        out.names.append(lines[i]);
    return out;
}

bool intLess(const QString& a, const QString& b)
{
    return intValueOf(a) < intValueOf(b);
}

} // namespace qx
