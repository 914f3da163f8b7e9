#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>

namespace qx {

bool isMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool performOnMainThread(QObject* target, std::function<void()> call, bool wait)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    QPointer<QObject> guard(target);
    const bool hasTarget = target != nullptr;
    if (isMainThread() && wait) {
        if (hasTarget && !guard)
            return false;
        call();
        return true;
    }
    auto performed = std::make_shared<std::atomic<bool>>(false);
    auto body = [guard, hasTarget, call = std::move(call), performed] {
        if (hasTarget && !guard)
            return;
        call();
        *performed = true;
    };
    // Queued on the application object, which lives as long as the event loop; the target is only
    // watched, so a call for a dead target is dropped rather than run.
    QMetaObject::invokeMethod(app, std::move(body),
                              wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
    return wait ? performed->load() : true;
}

} // namespace qx
