#pragma once

// What the window tests stand on: the fake qxserver on loopback, a session and a mirror on that session.
// Header-only: a test that includes it links the fake (qxfakeserver) and the client core (qxcore).
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <QString>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace qxtest {

class FakeMirror {
public:
    std::unique_ptr<qxfake::FakeServer> server;
    std::unique_ptr<QxSession> session;
    std::unique_ptr<ServerImage> image;

    // Starts the fake with `state` and makes the session and the mirror (its poll timer stopped: the tests
    // take the poll steps themselves), not connected yet, so that a window made now sees the connection's
    // first notices. False when the fake cannot listen.
    bool serve(qxfake::FakeState state = qxfake::FakeState::demo())
    {
        server = std::make_unique<qxfake::FakeServer>(std::move(state));
        if (!server->listen())
            return false;
        session = std::make_unique<QxSession>();
        session->setReplyTimeout(std::chrono::seconds(60)); // generous: CI machines may be loaded
        session->setGreetingTimeout(std::chrono::seconds(15));
        image = std::make_unique<ServerImage>();
        image->setSession(session.get());
        image->awakeFromNib();
        image->getSyncTimer()->stop();
        return true;
    }

    // Connects the session to the fake; with `subscribe`, asks for notices as the console does and waits
    // until the fake counts the subscriber.
    bool connectSession(bool subscribe = true)
    {
        if (!session->connect("127.0.0.1", server->port(), "127.0.0.1", server->port(), QString()))
            return false;
        if (!subscribe)
            return true;
        QString reply;
        session->SendString(QStringLiteral("notify"), &reply, 0);
        return server->waitForSubscribers(1, 20000);
    }

    // Every reply asked for before now has come, and what it queued for the main thread has run (and what
    // that queued in turn, three rounds deep).
    void settle()
    {
        QString reply;
        session->SendString(QStringLiteral("stat"), &reply, 0);
        static int serial = 0;
        auto& center = qx::NotificationCenter::defaultCenter();
        const QString name = QStringLiteral("fakeMirrorDrain");
        for (int round = 0; round < 3; ++round) {
            const QString tag = QString::number(++serial);
            bool seen = false;
            const int token =
                center.addObserver(nullptr, name, {}, [&](const qx::Notification& n) { seen = seen || n.value() == tag; });
            session->queueOnMainThreadNotificationName(name, QVariant(), {{QStringLiteral("Value"), tag}}, true);
            EXPECT_TRUE(qxtest::waitFor([&] { return seen; }, 20000));
            center.removeObserver(token);
            QCoreApplication::processEvents();
        }
    }

    // The mirror, then the session, then the fake.
    void stopMirror()
    {
        image.reset();
        session.reset();
        if (server)
            server->stop();
        server.reset();
    }
};

} // namespace qxtest
