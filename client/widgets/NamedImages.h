#pragma once

#include <QPixmap>
#include <QString>

namespace qx {

// The application's named images of the strips ("PlayOn", "PlayOff", "StopOn", "StopOff",
// "PlayerOutline", "PlayerHighlight", "Unload"), drawn once and shared; a null pixmap for any other
// name. Main thread only.
QPixmap namedImage(const QString& name);

} // namespace qx
