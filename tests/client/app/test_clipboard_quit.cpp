// Rows copied from a program log stay on the clipboard through the quit: under a real X server, with a
// clipboard manager that takes the clipboard over while the program ends (as the usual desktop does),
// the program hands over rows it owns, complete with their files, and nothing runs on a freed object.
//
// The X server is Xvfb; the clipboard manager is this test, on an X connection of its own; the program is
// clipboard_quit_peer, which runs the application controller as main() does.
#include "tests/client/app/LogLibrary.h"
#include "tests/support/TestSupport.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <xcb/xcb.h>

namespace {

constexpr int kWait = 60000; // generous: the peer starts a whole program under the sanitizers

// A clipboard manager of the X display: owns CLIPBOARD_MANAGER and, when a program asks it to save the
// clipboard (SAVE_TARGETS), reads the targets it wants from the clipboard's owner, keeps them and tells
// the program it is done.
class ClipboardManager {
public:
    ~ClipboardManager() { stop(); }

    bool start(const QByteArray& display, const std::vector<std::string>& wanted)
    {
        m_conn = xcb_connect(display.constData(), nullptr);
        if (!m_conn || xcb_connection_has_error(m_conn))
            return false;
        m_wanted = wanted;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_window = xcb_generate_id(m_conn);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
        m_managerAtom = atom("CLIPBOARD_MANAGER");
        m_clipboard = atom("CLIPBOARD");
        m_saveTargets = atom("SAVE_TARGETS");
        m_targets = atom("TARGETS");
        m_property = atom("QX_TEST_MANAGER");
        xcb_set_selection_owner(m_conn, m_window, m_managerAtom, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, m_managerAtom), nullptr);
        const bool ours = owner && owner->owner == m_window;
        free(owner);
        if (!ours)
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_conn)
            xcb_disconnect(m_conn);
        m_conn = nullptr;
    }

    // What the clipboard's owner gave for each wanted target, once the program asked for the save.
    std::map<std::string, QByteArray> saved() const
    {
        std::lock_guard g(m_lock);
        return m_saved;
    }
    bool saveRequested() const { return m_saveRequested; }
    bool saveDone() const { return m_saveDone; }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    QByteArray takeProperty()
    {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24),
            nullptr);
        QByteArray out;
        if (r)
            out = QByteArray(static_cast<const char*>(xcb_get_property_value(r)),
                             xcb_get_property_value_length(r));
        free(r);
        return out;
    }

    void askNext(xcb_timestamp_t time)
    {
        if (m_next < m_wanted.size()) {
            m_asking = atom(m_wanted[m_next].c_str());
            xcb_convert_selection(m_conn, m_window, m_clipboard, m_asking, m_property, time);
        } else {
            // Done: the program may go.
            xcb_selection_notify_event_t done{};
            done.response_type = XCB_SELECTION_NOTIFY;
            done.time = m_request.time;
            done.requestor = m_request.requestor;
            done.selection = m_request.selection;
            done.target = m_request.target;
            done.property = m_request.property;
            xcb_send_event(m_conn, 0, m_request.requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&done));
            m_saveDone = true;
        }
        xcb_flush(m_conn);
    }

    void run()
    {
        pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
        while (!m_stop) {
            xcb_generic_event_t* e = xcb_poll_for_event(m_conn);
            if (!e) {
                if (xcb_connection_has_error(m_conn))
                    return;
                ::poll(&fd, 1, 50);
                continue;
            }
            switch (e->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST: {
                auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
                if (r->selection == m_managerAtom && r->target == m_saveTargets && !m_saveRequested) {
                    m_saveRequested = true;
                    m_request = *r;
                    m_next = 0;
                    askNext(r->time);
                } else {
                    // Anything else is refused.
                    xcb_selection_notify_event_t no{};
                    no.response_type = XCB_SELECTION_NOTIFY;
                    no.time = r->time;
                    no.requestor = r->requestor;
                    no.selection = r->selection;
                    no.target = r->target;
                    no.property = XCB_ATOM_NONE;
                    xcb_send_event(m_conn, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT,
                                   reinterpret_cast<const char*>(&no));
                    xcb_flush(m_conn);
                }
                break;
            }
            case XCB_SELECTION_NOTIFY: {
                auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
                if (m_saveRequested && !m_saveDone && n->target == m_asking) {
                    const QByteArray data = n->property == XCB_ATOM_NONE ? QByteArray() : takeProperty();
                    {
                        std::lock_guard g(m_lock);
                        m_saved[m_wanted[m_next]] = data;
                    }
                    ++m_next;
                    askNext(n->time);
                }
                break;
            }
            default:
                break;
            }
            free(e);
        }
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_managerAtom = 0, m_clipboard = 0, m_saveTargets = 0, m_targets = 0, m_property = 0,
               m_asking = 0;
    std::vector<std::string> m_wanted;
    size_t m_next = 0;
    xcb_selection_request_event_t m_request{};
    std::atomic_bool m_stop{false}, m_saveRequested{false}, m_saveDone{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::map<std::string, QByteArray> m_saved;
};

// An Xvfb of its own, on the display number it picks.
class Xvfb {
public:
    ~Xvfb()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // The display's name (":N"), or empty when Xvfb is missing or does not start.
    QByteArray start(QString* why)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            *why = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
            return {};
        }
        m_process.setProgram(program);
        m_process.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                                QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                                QStringLiteral("0"), QStringLiteral("640x480x24")});
        m_process.start();
        QByteArray number;
        if (!qxtest::waitFor(
                [&] {
                    number += m_process.readAllStandardOutput();
                    return number.contains('\n') || m_process.state() == QProcess::NotRunning;
                },
                kWait) ||
            !number.contains('\n')) {
            *why = QStringLiteral("Xvfb did not start: ") +
                   QString::fromLocal8Bit(m_process.readAllStandardError());
            return {};
        }
        return ':' + number.trimmed();
    }

private:
    QProcess m_process;
};

} // namespace

TEST(ClipboardAtQuit, CopiedLogRowsReachTheClipboardManagerWhileTheProgramEnds)
{
    Xvfb xvfb;
    QString why;
    const QByteArray display = xvfb.start(&why);
    if (display.isEmpty())
        QX_SKIP_OR_FAIL(why);
    ClipboardManager manager;
    ASSERT_TRUE(
        manager.start(display, {"application/x-qx-filenames", "application/x-qx-meta-data", "text/plain"}));

    QTemporaryDir dir;
    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // What this test looks for is a use after free; the libraries' own leaks at exit are not its matter.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    peer.setProcessEnvironment(env);
    peer.setProgram(QStringLiteral(QX_CLIPBOARD_QUIT_PEER));
    peer.setArguments({dir.path()});
    peer.start();
    ASSERT_TRUE(peer.waitForStarted(kWait));
    ASSERT_TRUE(qxtest::waitFor([&] { return peer.state() == QProcess::NotRunning; }, 2 * kWait));
    const QString out = QString::fromLocal8Bit(peer.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(peer.readAllStandardError());
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(peer.exitCode(), 0) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("AddressSanitizer"))) << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("copied 2"))) << out.toStdString() << err.toStdString();

    // The manager was asked to save the clipboard while the program ended, and got the rows it owned.
    EXPECT_TRUE(manager.saveRequested());
    EXPECT_TRUE(manager.saveDone());
    const auto saved = manager.saved();
    ASSERT_TRUE(saved.count("application/x-qx-filenames"));
    EXPECT_EQ(QJsonDocument::fromJson(saved.at("application/x-qx-filenames")).toVariant().toStringList(),
              qxapptest::logRowFiles());
    ASSERT_TRUE(saved.count("application/x-qx-meta-data"));
    const QVariantList data =
        QJsonDocument::fromJson(saved.at("application/x-qx-meta-data")).toVariant().toList();
    ASSERT_EQ(data.size(), 2);
    EXPECT_EQ(data.at(0).toMap().value("Name").toString(), "Lantern Light");
    ASSERT_TRUE(saved.count("text/plain"));
    EXPECT_TRUE(saved.at("text/plain").contains("file:///srv/media/stream.mp3\n"));
    for (const auto& [target, bytes] : saved)
        EXPECT_FALSE(bytes.contains("secret-of-the-library")) << target;
    manager.stop();
}
