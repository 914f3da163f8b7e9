#pragma once

// Readers of the chain host's text listings, as the effects editor and its parameter view take them.
// Every listing is lines split at "\n" and fields split at "\t". An empty line is never a row: a reply that
// ends in a newline (one framing of the host's replies) reads the same as one that does not.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace qx {

// One row of a listing: field texts by key.
using FxRow = QMap<QString, QString>;

// "fxlist": after the header line, one unit per line: "Subtype", "Mfg", "Name" (missing fields absent).
QList<FxRow> fxUnitsFromReply(const QString& reply);

// "fxslots": line 0 "name=cue", line 1 a header, then one row per slot: "Slot", "Rev" ("0" when absent),
// "Bypass", "Subtype", "Mfg", "Name" ("" when absent).
struct FxSlotsReply {
    bool hasCue = false; // line 0 held an "="
    bool cue = false;
    QList<FxRow> rows;
};
FxSlotsReply fxSlotsFromReply(const QString& reply);

// "fxparam A": after the header line, parameter ID -> "Name", "Value", "Min", "Max", "Default", "UnitID",
// "Clump", "Flags", "UnitName" (those present); a later line with the same ID replaces an earlier one.
QMap<QString, FxRow> paramDictionaryFromReply(const QString& reply);

// "fxpreset A": the preset names (field 1) of the lines after the header that have two fields; none for an
// empty reply or one of a single line.
std::optional<QStringList> presetArrayFromReply(const QString& reply);

// "fxvalstr A  ID": every line is a value name, item k naming value k; the empty line that ends a reply
// with a final newline is dropped (an empty name inside keeps its place).
QStringList valueStringsFromReply(const QString& reply);

// "fxls": line 0 the server's effect folder; the file names are lines 1 to n - 2 of its n lines (the last
// line is no name).
struct FxFileList {
    QString directory;
    QStringList names;
};
std::optional<FxFileList> fxFilesFromReply(const QString& reply);

// Compares the integer values of two texts (as IDs and clump numbers are ordered): "9" before "10".
bool intLess(const QString& a, const QString& b);

} // namespace qx
