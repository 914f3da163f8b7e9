/*
 * Declares a bare QObject subclass with nothing beyond its meta-object.
 */
#pragma once
#include <QObject>
class QxSession : public QObject {
    Q_OBJECT
};
