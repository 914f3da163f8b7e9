#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

namespace qx {

// The program's preferences domain (organisation and application "QxStudio") through QSettings,
// under the key names the windows use. Every call opens the store afresh, so any thread may use it.
namespace Preferences {

inline const QString kOrganisation = QStringLiteral("QxStudio");
inline const QString kApplication = QStringLiteral("QxStudio");

// Names the application and organisation; call once at start-up before any preference is read.
void setUpApplication();
// Points the store at a folder of its own (tests use a temporary folder). Empty: the user's default.
void setLocation(const QString& folder);

std::unique_ptr<QSettings> open();

bool contains(const QString& key);
QVariant value(const QString& key, const QVariant& fallback = {});
bool boolValue(const QString& key, bool fallback = false);
int intValue(const QString& key, int fallback = 0);
QString stringValue(const QString& key, const QString& fallback = {});
void setValue(const QString& key, const QVariant& value);
void remove(const QString& key);
void synchronize();

} // namespace Preferences
} // namespace qx
