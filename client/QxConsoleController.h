/*
 * Declares a QObject subclass that adds no members of its own.
 */
#pragma once
#include <QObject>
class QxConsoleController : public QObject {
    Q_OBJECT
};
