#include "ModelConfig.h"
#include "Qwen3VL/ImageProcessing.h"
#include "Qwen3VL/Qwen3VLWeights.h"
#include "RuntimeError.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

// Any text read as config.json, preprocessor_config.json and generation_config.json gives a
// configuration or a ModelFileError; a configuration that reads passes the runtime's checks or
// fails them with a ModelFileError.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vr::Qwen3VLHyperparameters hyper;
    bool model = false;
    bool preprocessor = false;
    try {
        hyper.model = vr::parseModelConfig(text);
        model = true;
        if (hyper.model.quantization)
            hyper.model.quantization->forModule("language_model.model.layers.0.mlp.down_proj");
    } catch (const vr::ModelFileError&) { }
    try {
        hyper.preprocessor = vr::parsePreprocessorConfig(text);
        preprocessor = true;
    } catch (const vr::ModelFileError&) { }
    try {
        hyper.generation = vr::parseGenerationConfig(text);
    } catch (const vr::ModelFileError&) { }
    if (preprocessor) {
        // The sizes images are scaled to stay whole multiples of the patch window.
        const vr::PreprocessorConfig& p = hyper.preprocessor;
        const std::int64_t factor = p.patchSize * p.mergeSize;
        for (const auto& [height, width] : {std::pair {1, 1}, {1200, 1600}, {20, 3999}, {1, 200}, {16384, 16384}}) {
            try {
                const vr::ImageSize fitted = vr::smartResize(height, width, factor, p.minPixels, p.maxPixels);
                if (fitted.width < factor || fitted.height < factor || fitted.width % factor || fitted.height % factor)
                    std::abort();
            } catch (const vr::RuntimeError&) { }
        }
    }
    if (!model)
        return 0;
    if (!preprocessor) {
        // The preprocessor the vision tower describes, so that the model's own checks run on.
        hyper.preprocessor.minPixels = 4096;
        hyper.preprocessor.maxPixels = 1 << 20;
        hyper.preprocessor.patchSize = hyper.model.vision.patchSize;
        hyper.preprocessor.mergeSize = hyper.model.vision.spatialMergeSize;
        hyper.preprocessor.temporalPatchSize = hyper.model.vision.temporalPatchSize;
    }
    try {
        hyper.validate();
    } catch (const vr::ModelFileError&) { }
    return 0;
}
