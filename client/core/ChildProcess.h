#pragma once

// What starting a child program takes: its argument (or environment) texts as exec wants them, and the
// spawn attributes of a child that lives apart from this program.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <spawn.h>
#include <utility>
#include <vector>

namespace qx {

// Texts for exec, kept with the null-ended list of pointers to them that exec takes.
class ExecTexts {
public:
    void append(QByteArray text) { m_texts.push_back(std::move(text)); }
    // The null-ended list; valid while this lives and nothing more is appended.
    char** pointers();

private:
    std::vector<QByteArray> m_texts;
    std::vector<char*> m_pointers;
};

// A program's argv: its file name, then each argument in the local encoding.
ExecTexts execArguments(const QString& program, const QStringList& arguments);

// Spawn attributes of a child in a session of its own (no terminal to read from), with no signal blocked
// and every signal at its default action, whatever this program has set for itself.
class OwnSessionSpawnAttributes {
public:
    OwnSessionSpawnAttributes();
    ~OwnSessionSpawnAttributes();
    OwnSessionSpawnAttributes(const OwnSessionSpawnAttributes&) = delete;
    OwnSessionSpawnAttributes& operator=(const OwnSessionSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

} // namespace qx
