#pragma once

// What the tests of the link's calls share: the statuses the link reports.

#include "client/link/IAXLink.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

// The statuses a link reports through its sink, and the reasons that came with them (one a line), safe to
// read from the test's thread while the link's threads report.
class LinkStatusLog {
public:
    qxlink::IAXLink::StatusSink sink()
    {
        return [this](qxlink::IAXLink::Status s, const std::string& why) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_statuses.push_back(s);
            if (!why.empty())
                m_why += why + "\n";
        };
    }
    bool seen(qxlink::IAXLink::Status s)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::find(m_statuses.begin(), m_statuses.end(), s) != m_statuses.end();
    }
    std::string why()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_why;
    }

private:
    std::mutex m_lock;
    std::vector<qxlink::IAXLink::Status> m_statuses;
    std::string m_why;
};

} // namespace qxtest
