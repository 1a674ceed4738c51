#pragma once

#include "ModelConfig.h"
#include "PageMemory.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vr {

// A decoded picture as the engine hands it over: width × height pixels, each the bytes R, G, B, A
// (straight alpha), rows top to bottom without padding.
struct RgbaImage
{
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels; // width · height · 4
};

// Three 8-bit channels per pixel, rows without padding.
struct RgbImage
{
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels; // width · height · 3
};

struct ImageSize
{
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The model's input for one image: one row per patch in merge-window order (window row, window
// column, then the merge × merge patches of the window row-major), each row channel × time ×
// patch × patch values; grid in patches before merging.
struct ProcessedImage
{
    PageVector<float> pixelValues; // [gridT · gridH · gridW, channels · temporal · patch · patch]
    std::int64_t gridT = 0;
    std::int64_t gridH = 0;
    std::int64_t gridW = 0;
    std::int64_t rowSize = 0;

    std::int64_t patches() const { return gridT * gridH * gridW; }
};

// Qwen's smart resize: height and width rounded to multiples of `factor`, then scaled (aspect kept)
// into [minPixels, maxPixels]. Throws RuntimeError for an empty image or an aspect ratio above 200.
ImageSize smartResize(
    std::int64_t height, std::int64_t width, std::int64_t factor, std::int64_t minPixels, std::int64_t maxPixels);

// The largest size with the image's aspect ratio that fits inside `target`; an image that already
// fits keeps its size.
ImageSize fitInside(ImageSize image, ImageSize target);

class ThreadPool;

// Each step below splits its rows over `pool` when one is given; the results are the same either
// way (integer arithmetic, or one float expression per element).

// Composites straight-alpha RGBA over white, as the reference processor's RGB conversion does.
RgbImage toRgb(const RgbaImage& image, ThreadPool* pool = nullptr);

// PIL's bicubic resampling of 8-bit images (Image.resize with BICUBIC): separable, support widened
// by the scale when shrinking, fixed-point coefficients, horizontal pass first, rounding and
// clipping to 8 bits after each pass.
RgbImage resizeBicubic(const RgbImage& image, std::int64_t width, std::int64_t height, ThreadPool* pool = nullptr);

// Rescale by 1/255, normalise with the processor's mean and deviation, repeat the frame
// `temporalPatchSize` times and cut into patches. The image must already be a multiple of
// patch × merge in both directions.
ProcessedImage patchify(const RgbImage& image, const PreprocessorConfig& config, ThreadPool* pool = nullptr);

// The whole image processing: fit inside `target` (when given), smart resize to the processor's
// constraints, one bicubic resample from the original to that size, then patchify.
ProcessedImage processImage(const RgbaImage& image, const PreprocessorConfig& config,
    std::optional<ImageSize> target = std::nullopt, ThreadPool* pool = nullptr);

} // namespace vr
