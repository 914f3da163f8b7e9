#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <optional>

class QxLibrary;

// Finds a library item's media file on this machine.
//
// The library stores for a file item its URL, the mount point of the volume it was on ("Mount"), its
// inode number on that volume ("FileID") and a sampled fingerprint of its content ("MD5"). Volumes move
// between machines and mount points, so the stored URL is often stale here: the resolver tries the stored
// URL, then the same path below each root of the library's mount list ("MountList"), then looks for the
// file by its inode number below those roots. A candidate is the item's file only when its fingerprint
// equals the stored one.
//
// Candidates made from stored paths stay inside their mount root ("..", a mount name of "." or "..", and
// a mount that matches only part of a path name are refused).
class fileResolver {
public:
    // Takes a share of a library that already has its settings and tunnel controller.
    explicit fileResolver(std::shared_ptr<QxLibrary> library);

    // Fills `properties` with the item's toc and file rows, the names of its artist and album (the IDs
    // kept as "ArtistID" and "AlbumID"), and the media file as found: "URL", "Missing" ("0" or "1") and,
    // when found below a mount root, "FileID" and "Mount". 0: the file was found; -2: it was not; -1: the
    // item is not a file item.
    int fileProperties(QVariantMap& properties, quint32 itemID);

    // The sampled fingerprint: the MD5 of the 4096 bytes at a third of the file (rounded down to 4096)
    // followed by the 4096 bytes at two thirds (likewise), as 32 lower-case hex digits. Lengths of 2 GiB
    // and more count as -1, so those files are sampled twice at offset 0, as the library's writer does.
    // None when the path is not a regular file that can be read.
    static std::optional<QString> GetFileMD5New(const QString& path);
    // The mount point of the file system that holds the path (from /proc/self/mountinfo); none when the
    // path cannot be examined.
    static std::optional<QString> GetFileVolume(const QString& path);
    // The file's inode number; 0 when it cannot be examined.
    static quint64 GetFileInode(const QString& path);

    // Mount roots used when the library names none.
    static QStringList defaultMountList();
    // At most this many directory entries are examined below one mount root by the search by inode.
    static constexpr int kInodeSearchLimit = 200000;

    // The file below `directory` (on the directory's own file system, links not followed) whose inode
    // number is `inode`; none when there is none within the limit.
    static std::optional<QString> findByInode(const QString& directory, quint64 inode,
                                              int limit = kInodeSearchLimit);

private:
    std::shared_ptr<QxLibrary> library;
};
