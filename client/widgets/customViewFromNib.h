#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QWidget;

// Holds one instantiated copy of a named strip interface ("Player", "Recorder"): its top-level objects
// (a strip's controller and its view), handed out by class, all freed with the holder. Interfaces are
// made by factories that the application registers by name, so that a window can hold strips of a
// feature whose headers it never includes. Main thread only.
class customViewFromNib {
public:
    // Makes the interface's top-level objects, in order; the holder owns them. An empty list means the
    // interface could not be made.
    using Factory = std::function<QList<QObject*>()>;
    static void registerInterface(const QString& name, Factory factory);
    static void unregisterInterface(const QString& name);
    static bool isRegistered(const QString& name);

    explicit customViewFromNib(const QString& name);
    ~customViewFromNib();
    customViewFromNib(const customViewFromNib&) = delete;
    customViewFromNib& operator=(const customViewFromNib&) = delete;

    // Whether the interface was made.
    bool getNib() const { return m_loaded; }
    const QString& name() const { return m_name; }

    // The first top-level object, in the factory's order, of that class, a subclass of it, or a class
    // implementing that interface; nullptr when there is none or nothing was made.
    template <typename T> T* getObjectOfClass() const
    {
        for (const auto& o : objs)
            if (o)
                if (auto* t = dynamic_cast<T*>(o.data()))
                    return t;
        return nullptr;
    }
    // The strip's view: the first top-level widget.
    QWidget* getView() const;

private:
    QString m_name;
    QList<QPointer<QObject>> objs;
    bool m_loaded = false;
};
