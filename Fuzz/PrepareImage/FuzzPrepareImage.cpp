#include "ImagePreparation.h"
#include "PictoquillError.h"

#include <QByteArray>

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Damaged inputs make libvips warn on every run; the warnings only slow the fuzzer down.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    return 0;
}

// Any bytes give a prepared image or one of the user sentences; anything else is a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const PreparedImage image = PreparedImage::prepare(bytes);
        if (image.width() < 1 || image.height() < 1 || image.width() > 1600 || image.height() > 1600
            || !image.png().startsWith("\x89PNG\r\n\x1a\n"))
            std::abort();
    } catch (const PictoquillError&) { }
    return 0;
}
