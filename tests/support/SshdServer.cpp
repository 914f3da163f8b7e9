#include "tests/support/SshdServer.h"

#include "client/core/sshTunnel.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <sys/stat.h>
#include <unistd.h>

namespace qxtest {

SshdServer::SshdServer() : user(QStringLiteral("qxtun%1").arg(::getpid())) {}

SshdServer::~SshdServer()
{
    stop();
    // Only an account that start() made is deleted; one that id already found leaves m_created
    // false and stays.
    if (m_created)
        run("/usr/sbin/userdel", {"-f", "-r", user});
}

bool SshdServer::start()
{
    if (::getuid() != 0)
        return fail("not root: cannot make the test user");
    if (!QFile::exists("/usr/sbin/sshd") || !QFile::exists("/usr/bin/ssh") || !QFile::exists("/usr/bin/ssh-keygen"))
        return fail("openssh-server and openssh-client are not installed");
    if (!m_dir.isValid())
        return fail("no temporary folder");
    const QString d = m_dir.path();
    ::chmod(QFile::encodeName(d).constData(), 0755);

    if (run("/usr/bin/id", {"-u", user}) != 0) {
        // useradd waits for the password files' lock, but may give up when other tests hold it long.
        for (int attempt = 0; attempt < 3 && !m_created; ++attempt)
            m_created = run("/usr/sbin/useradd", {"-m", "-s", "/bin/sh", user}) == 0;
        if (!m_created)
            return fail("useradd failed");
    }
    // A 64-bit number in base 36 is at most 13 digits and lower-case letters, so the password
    // holds no colon or newline to upset chpasswd's "user:password" line.
    password = QString::number(QRandomGenerator::system()->generate64(), 36) + "Qx";
    QProcess chpasswd;
    chpasswd.start("/usr/sbin/chpasswd");
    chpasswd.waitForStarted();
    chpasswd.write((user + ":" + password + "\n").toUtf8());
    // chpasswd reads its input to the end, so without this it would not finish.
    chpasswd.closeWriteChannel();
    if (!chpasswd.waitForFinished(30000) || chpasswd.exitCode() != 0)
        return fail("chpasswd failed");
    QDir().mkpath("/run/sshd");

    if (run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/hostkey"}) != 0)
        return fail("ssh-keygen failed");
    // Another test process may take the same free port first: then another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The search starts somewhere from 20000 to 39999, which keeps test processes running side
        // by side apart.
        port = sshTunnel::findFreePortNumberFromBase(20000 + QRandomGenerator::global()->bounded(20000));
        writeFile(d + "/sshd_config",
                  QString("Port %1\nListenAddress 127.0.0.1\nHostKey %2/hostkey\nPidFile none\n"
                          "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                          "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers %3\n"
                          "AllowTcpForwarding yes\nStrictModes no\nMaxStartups 50\n")
                      .arg(port)
                      .arg(d, user));
        // With -e sshd logs to standard error, which has to be merged for readAll() to see it; -D
        // keeps sshd in the foreground, as the process stop() ends.
        m_sshd.setProcessChannelMode(QProcess::MergedChannels);
        m_sshd.start("/usr/sbin/sshd", {"-D", "-e", "-f", d + "/sshd_config"});
        if (!m_sshd.waitForStarted(10000))
            return fail("sshd did not start");
        QByteArray log;
        waitFor(
            [&] {
                // Each read empties the buffer, so the pieces are gathered for the search and the
                // failure text.
                log += m_sshd.readAll();
                return log.contains("Server listening") || m_sshd.state() != QProcess::Running;
            },
            30000);
        if (log.contains("Server listening"))
            break;
        stop();
        if (attempt == 4)
            return fail("sshd is not listening: " + QString::fromLocal8Bit(log));
    }
    QFile pub(d + "/hostkey.pub");
    pub.open(QIODevice::ReadOnly);
    // Keeps the key type and the key, and drops the comment that follows them.
    const QByteArray key = pub.readAll().split(' ').mid(0, 2).join(' ');
    writeFile(d + "/known_hosts", QString("[127.0.0.1]:%1 %2\n").arg(port).arg(QString::fromLatin1(key)));
    clientConfig = d + "/ssh_config";
    writeFile(clientConfig, QString("Host *\n  UserKnownHostsFile %1/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                                    "  StrictHostKeyChecking yes\n  PubkeyAuthentication no\n"
                                    "  PreferredAuthentications password\n  IdentityAgent none\n")
                                .arg(d));
    return true;
}

void SshdServer::stop()
{
    // Also runs between attempts, since a QProcess cannot be started again while running.
    if (m_sshd.state() != QProcess::NotRunning) {
        m_sshd.terminate();
        if (!m_sshd.waitForFinished(10000))
            m_sshd.kill();
        m_sshd.waitForFinished(10000);
    }
}

bool SshdServer::fail(const QString& text)
{
    why = text;
    return false;
}

int SshdServer::run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    // A program that cannot start, crashes or overruns 30 seconds gives -1, so callers comparing
    // with 0 see a failure.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

void SshdServer::writeFile(const QString& path, const QString& text)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
}

} // namespace qxtest
