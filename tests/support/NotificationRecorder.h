#pragma once

// Records the notifications of one name (or of every name when it is empty), posted by one object (or by
// any), from any thread, for the tests to look at afterwards.
#include "platform/NotificationCenter.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <mutex>
#include <vector>

namespace qxtest {

class NotificationRecorder {
public:
    explicit NotificationRecorder(const QString& name = {}, const QVariant& object = {})
    {
        m_token = qx::NotificationCenter::defaultCenter().addObserver(nullptr, name, object,
                                                                      [this](const qx::Notification& n) {
                                                                          std::lock_guard g(m_lock);
                                                                          m_seen.push_back(n);
                                                                      });
    }
    ~NotificationRecorder() { qx::NotificationCenter::defaultCenter().removeObserver(m_token); }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    std::vector<qx::Notification> seen() const
    {
        std::lock_guard g(m_lock);
        return m_seen;
    }
    size_t count() const { return seen().size(); }
    // How many of that name came.
    size_t count(const QString& name) const
    {
        size_t c = 0;
        for (auto& n : seen())
            if (n.name == name)
                ++c;
        return c;
    }
    // The notifications of the given names, in order.
    std::vector<qx::Notification> of(const QStringList& names) const
    {
        std::vector<qx::Notification> out;
        for (auto& n : seen())
            if (names.contains(n.name))
                out.push_back(n);
        return out;
    }
    // Their values as text, one after the other.
    QString text() const
    {
        QString all;
        for (auto& n : seen())
            all += n.value().toString();
        return all;
    }
    void clear()
    {
        std::lock_guard g(m_lock);
        m_seen.clear();
    }
    // The objects of what came, as texts (a console line is posted as its object), and forgets them.
    QStringList takeObjectTexts()
    {
        std::lock_guard g(m_lock);
        QStringList texts;
        for (auto& n : m_seen)
            texts << n.object.toString();
        m_seen.clear();
        return texts;
    }

private:
    int m_token;
    mutable std::mutex m_lock;
    std::vector<qx::Notification> m_seen;
};

} // namespace qxtest
