// authAgent: ssh's askpass program for QxStudio's tunnels.
//
// ssh runs it with the prompt as its only argument and reads the answer from its standard output. It
// passes the prompt to the password service of the QxStudio that started ssh, found through
// QX_AUTH_SOCKET and proved with QX_AUTH_TOKEN (both set in ssh's environment by QxStudio), and prints
// the answer. The service must run as this user. Exit status 0 with the answer (an empty line when the
// operator cancelled: ssh then tries the empty answer and fails its authentication), 1 when there is
// none (no service, refused, no reply).
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kAnswerTimeoutMs = 10 * 60 * 1000; // the operator may take a while to type
constexpr qsizetype kMaxAnswer = 64 * 1024;

int fail(const char* why)
{
    std::fprintf(stderr, "authAgent: %s\n", why);
    return 1;
}

bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray path = qgetenv("QX_AUTH_SOCKET");
    const QByteArray token = qgetenv("QX_AUTH_TOKEN");
    if (path.isEmpty() || token.isEmpty())
        return fail("no password service (QX_AUTH_SOCKET, QX_AUTH_TOKEN)");

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return fail("service path too long");
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("no socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("password service not reachable");

    // Only a service of this very user may learn the prompt and hand out the answer.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
        return fail("password service runs as another user");

    const QString prompt = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // The service learns which ssh process asks from the socket itself; "session" is still sent for
    // services of older versions, which read it.
    const QJsonObject request{{QStringLiteral("token"), QString::fromLatin1(token)},
                              {QStringLiteral("prompt"), prompt},
                              {QStringLiteral("session"), double(::getppid())}};
    if (!writeAll(fd, QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'))
        return fail("request not sent");

    QByteArray reply;
    char buf[4096];
    while (!reply.contains('\n') && reply.size() < kMaxAnswer) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return fail("no answer");
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buf, n);
    }
    ::close(fd);
    const QJsonObject answer = QJsonDocument::fromJson(reply.left(reply.indexOf('\n'))).object();
    reply.fill('\0');
    const bool ok = answer.value(QStringLiteral("ok")).toBool();
    if (!ok && !answer.value(QStringLiteral("cancelled")).toBool())
        return 1;
    // Cancelled: the empty answer.
    QByteArray out =
        (ok ? answer.value(QStringLiteral("password")).toString().toUtf8() : QByteArray()) + '\n';
    const bool written = writeAll(STDOUT_FILENO, out);
    out.fill('\0');
    return written ? 0 : 1;
}
