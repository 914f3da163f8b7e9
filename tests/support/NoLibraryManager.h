#pragma once

// Get Info with no library manager to be found: none listens on the socket, none stands beside the test
// program, and the PATH is an empty folder while this lives.
//
//     qxtest::NoLibraryManager none(window->managerOptions, dir.filePath("QxManagerConnection"));
//     ... Get Info ...
//     EXPECT_EQ(console.text(), qxtest::kNoLibraryManagerLine);

#include "client/core/QxManagerConn.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace qxtest {

inline constexpr const char* kNoLibraryManagerLine =
    "Get Info: the library manager QxManager is not running and was not found beside QxStudio or on the "
    "PATH; nothing was opened.\n";

class NoLibraryManager {
public:
    NoLibraryManager(QxManagerConn::Options& options, const QString& silentSocket)
        : m_oldPath(qgetenv("PATH"))
    {
        EXPECT_FALSE(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/QxManager"));
        qputenv("PATH", m_emptyPath.path().toUtf8());
        options.socketPath = silentSocket;
        options.program.clear();
    }
    ~NoLibraryManager() { qputenv("PATH", m_oldPath); }
    NoLibraryManager(const NoLibraryManager&) = delete;
    NoLibraryManager& operator=(const NoLibraryManager&) = delete;

private:
    QByteArray m_oldPath;
    QTemporaryDir m_emptyPath;
};

} // namespace qxtest
