#pragma once

// What both saved forms of the queue (the library playlist and the playlist file) are made of: a copy of
// the queue items' metadata, the keys that are saved of each, and how long each item plays.

#include "client/core/qxItem.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class ServerImage;

namespace qx {

// The item keys a saved playlist keeps; any other key is left out.
extern const QStringList kSavedPlaylistKeys;
bool isSavedPlaylistKey(const QString& key);

// The saved keys of one item with their values, in the order the item's metadata lists its keys.
QList<std::pair<QString, QString>> savedEntries(const qxMetaData& meta);

// How long an item plays, in seconds: its Duration cut to its SegOut (or Duration minus the server's
// default segue when it has none) and to an earlier FadeOut, less its SegIn; never negative. Missing
// numbers count as 0, so an item without Duration plays 0 seconds.
float playLength(const qxMetaData& meta, float defSegout);

// The server's default segue time ("def_segout") as a number; 0 without settings.
float defaultSegout(const std::optional<QVariantMap>& settings);

// Copies of the metadata of the queue items in queue order, items without metadata left out. The caller
// holds the window lock; the mirror lock is taken here.
QList<qxMetaData> queueSnapshot(ServerImage& image);

// The text of a playlist file for these items: the header (name, total play length, fingerprint,
// revision) and one block per item with its saved keys and its offset from the start.
QString playlistFileText(const QString& name, const QList<qxMetaData>& items, float defSegout,
                         const QString& fingerprint);

} // namespace qx
