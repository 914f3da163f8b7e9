#pragma once

#include <QString>

// Writes durations, positions and countdowns as colon-separated fields, the largest first (M:SS,
// H:MM:SS, D:HH:MM:SS, optionally signed and with tenths), and reads typed times back.
class TimeFormatConverter {
public:
    void setSeconds(float seconds) { m_seconds = seconds; }
    float getSeconds() const { return m_seconds; }

    // The text of the stored value. The minute count wraps at 65536 minutes; a value that is not a
    // finite number is written as 0:00.
    QString getTimeString(bool withTenths) const;

    // Reads "[-]a:b:c..." into the stored value, each field counting 60 of the next; fields that do not
    // start with a number count 0. A null text gives 0.
    void setString(const QString& text);

private:
    float m_seconds = 0.0f;
};
