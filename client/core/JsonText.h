#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// Compact JSON for the shapes the item-row transfer uses: an array of texts, an object of texts, an array
// of objects of texts. Written and read directly, without a JSON document or a variant per value in
// between, so that a whole queue crosses the clipboard quickly. The writers give standard JSON (UTF-8,
// escaped quotes, backslashes and control characters). The readers take exactly those shapes, with any
// white space and escapes JSON allows; anything else (numbers, nested values, a repeated key, text that
// is not UTF-8, an error) gives none, and the caller reads it the general way.
namespace qx::jsontext {

QByteArray writeTextArray(const QStringList& texts);
// Each value as its text (QVariant::toString()).
QByteArray writeTextObject(const QVariantMap& object);
QByteArray writeTextObjectArray(const QList<QVariantMap>& objects);

std::optional<QStringList> readTextArray(const QByteArray& json);
std::optional<QVariantMap> readTextObject(const QByteArray& json);
std::optional<QList<QVariantMap>> readTextObjectArray(const QByteArray& json);

} // namespace qx::jsontext
