#pragma once

// An sshd on loopback for the tests of SSH tunnels: its own host key and configuration, password login only,
// and a test user of its own (one per test process, as ctest runs them side by side) with a random password,
// removed again at the end. Making the user needs root; start() says why it could not start otherwise.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qxtest {

class SshdServer {
public:
    SshdServer();
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    // Starts the sshd; false with `why` set when it cannot (not root, openssh missing, no free port).
    bool start();
    void stop();

    const QString user;
    QString why; // empty when ready
    QString password;
    quint16 port = 0;
    QString clientConfig; // an ssh_config that trusts this sshd's host key and logs in by password only

private:
    bool fail(const QString& text);
    // Runs a program quietly; its exit code, or -1.
    static int run(const QString& program, const QStringList& args);
    static void writeFile(const QString& path, const QString& text);

    QTemporaryDir m_dir;
    QProcess m_sshd;
    bool m_created = false;
};

} // namespace qxtest
