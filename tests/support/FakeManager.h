#pragma once

// The library manager's side of its socket, for tests of Get Info: listens in a folder of its own, keeps
// what it was sent and answers each request line with {"ok": true}.
//
//     qxtest::FakeManager manager;
//     window->managerOptions.socketPath = manager.path();
//     window->managerOptions.program = "/nonexistent/QxManager";   // never started
//     ... Get Info ...
//     ASSERT_TRUE(waitFor([&] { return manager.request().endsWith('\n'); }, kWait));

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

namespace qxtest {

class FakeManager {
public:
    FakeManager()
    {
        m_listening = m_server.listen(path());
        QObject::connect(&m_server, &QLocalServer::newConnection, [this] {
            QLocalSocket* s = m_server.nextPendingConnection();
            QObject::connect(s, &QLocalSocket::readyRead, [this, s] {
                m_request += s->readAll();
                if (m_request.endsWith('\n'))
                    s->write("{\"ok\": true}\n");
            });
        });
    }
    bool listening() const { return m_listening; }
    QString path() const { return m_folder.path() + "/QxManagerConnection"; }
    // Everything sent to it so far.
    const QByteArray& request() const { return m_request; }
    void clear() { m_request.clear(); }

private:
    QTemporaryDir m_folder;
    QLocalServer m_server;
    QByteArray m_request;
    bool m_listening = false;
};

} // namespace qxtest
