#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

namespace qx {

// Runs `call` on the main thread. When `target` is given and has died by the time the call is due,
// the call is dropped. With `wait`, the caller blocks until the call has run (or was dropped); a
// caller already on the main thread runs it at once. Gives false when the call was dropped.
bool performOnMainThread(QObject* target, std::function<void()> call, bool wait = false);

bool isMainThread();

} // namespace qx
