#include "JSONDecodingError.h"
#include "PictoquillError.h"
#include "VisionModelCatalog.h"

#include <cstdint>
#include <cstdlib>

// Any listing either parses into a non-empty list of image-to-text models or ends in one of the
// two documented errors; anything else escaping is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const QList<VisionModel> models = VisionModelCatalog::parseOpenRouter(body);
        if (models.isEmpty())
            std::abort();
        for (const VisionModel& model : models) {
            if (model.id.contains(QStringLiteral(":batch")))
                std::abort();
        }
    } catch (const JSONDecodingError&) {
    } catch (const PictoquillError&) { }
    return 0;
}
