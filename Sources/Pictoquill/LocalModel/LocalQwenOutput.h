#pragma once

#include <QString>
#include <QStringView>

// Cleans what the on-device model answered into alt text.
namespace LocalQwenOutput {

// Keeps what follows the last closed thinking block, trims and peels outer quotation marks,
// and drops a leading "alt text:" label. Throws PictoquillError for a thinking block that was
// never closed and for an answer that is empty once cleaned.
QString description(QStringView answer);

} // namespace LocalQwenOutput
