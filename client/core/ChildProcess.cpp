/*
 * Prepares what posix_spawn takes for a child program: a null-ended list of writable texts, and
 * attributes that free the child from this program's session and signal settings.
 */
#include "client/core/ChildProcess.h"

#include <QFile>
#include <signal.h>

namespace qx {

char** ExecTexts::pointers()
{
    // Rebuilt on each call, so that texts appended since the last one are included.
    m_pointers.clear();
    for (QByteArray& text : m_texts)
        m_pointers.push_back(text.data());
    m_pointers.push_back(nullptr);
    return m_pointers.data();
}

ExecTexts execArguments(const QString& program, const QStringList& arguments)
{
    ExecTexts argv;
    argv.append(QFile::encodeName(program));
    for (const QString& a : arguments)
        argv.append(a.toLocal8Bit());
    return argv;
}

OwnSessionSpawnAttributes::OwnSessionSpawnAttributes()
{
    posix_spawnattr_init(&m_attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // The action of these two signals cannot be changed, so they stay out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&m_attr, &none);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    // The mask and the default set take effect only with their flags.
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

OwnSessionSpawnAttributes::~OwnSessionSpawnAttributes()
{
    posix_spawnattr_destroy(&m_attr);
}

} // namespace qx
