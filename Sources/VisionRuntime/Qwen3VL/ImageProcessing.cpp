/*
 * Turns a decoded RGBA picture into the model's patch rows. toRgb flattens alpha over white, then
 * fitInside (optional) and smartResize pick a size that is a multiple of patch × merge.
 * resizeBicubic resamples to that size in two fixed-point passes whose weights come from
 * precompute, and patchify normalises each byte through a lookup table and writes rows in
 * merge-window order. processImage runs these steps in that order, and patchify throws unless both
 * sides are whole multiples of patch × merge, which smartResize's result always is. Each pooled
 * lambda writes only the output rows of the range it is given.
 */
#include "Qwen3VL/ImageProcessing.h"

#include "RuntimeError.h"
#include "ThreadPool.h"

#include <algorithm>
#include <cmath>

namespace vr {

namespace {

// PIL keeps resampling coefficients in fixed point with this many fraction bits for 8-bit images.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Cubic kernel with a = −0.5: weight 1 at distance 0, 0 at distance 1, and 0 from distance 2 on,
// matching kBicubicSupport; e.g. x = 0.5 gives (1.5·0.5 − 2.5)·0.25 + 1 = 0.5625.
double bicubicFilter(double x)
{
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0)
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0)
        return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}
constexpr double kBicubicSupport = 2.0;

// For each output index: the first input index, how many inputs, and their fixed-point weights
// (kernelSize per output).
struct Coefficients
{
    std::int64_t kernelSize = 0;
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> count;
    std::vector<std::int32_t> weights;
};

// Example: shrinking 1000 inputs to 500 gives scale 2, support 4 and kernelSize 9; output 0 is
// centred at 1.0, its window clips to inputs 0..4, so count is 5. Enlarging keeps support 2 and
// kernelSize 5.
Coefficients precompute(std::int64_t inSize, std::int64_t outSize)
{
    const double scale = double(inSize) / double(outSize);
    // Shrinking widens the kernel by the scale so that every input pixel under an output
    // contributes; enlarging keeps the plain support.
    const double filterScale = std::max(scale, 1.0);
    const double support = kBicubicSupport * filterScale;
    Coefficients c;
    // Each output's weights sit at a fixed stride of kernelSize, so taps past an output's count
    // stay 0.
    c.kernelSize = std::int64_t(std::ceil(support)) * 2 + 1;
    c.first.resize(std::size_t(outSize));
    c.count.resize(std::size_t(outSize));
    c.weights.assign(std::size_t(outSize * c.kernelSize), 0);
    std::vector<double> k(std::size_t(c.kernelSize));
    for (std::int64_t xx = 0; xx < outSize; ++xx) {
        const double center = (double(xx) + 0.5) * scale;
        const double inverse = 1.0 / filterScale;
        // Truncation toward zero, as PIL's (int) casts.
        std::int64_t xmin = std::int64_t(center - support + 0.5);
        // Near the edges the window is clipped to the image; the normalisation below then makes
        // the remaining taps sum to 1.
        xmin = std::max<std::int64_t>(xmin, 0);
        std::int64_t xmax = std::int64_t(center + support + 0.5);
        xmax = std::min(xmax, inSize);
        // From here xmax holds the number of taps, not an end index.
        xmax -= xmin;
        double total = 0.0;
        for (std::int64_t x = 0; x < xmax; ++x) {
            // The +0.5 measures from the input pixel's centre, and multiplying by inverse
            // stretches the kernel when shrinking.
            const double w = bicubicFilter((double(x + xmin) - center + 0.5) * inverse);
            k[std::size_t(x)] = w;
            total += w;
        }
        for (std::int64_t x = 0; x < xmax; ++x) {
            // Dividing by the total keeps flat areas unchanged; a zero total leaves the raw
            // weights.
            const double w = total != 0.0 ? k[std::size_t(x)] / total : k[std::size_t(x)];
            const double fixed = w * double(1 << kPrecisionBits);
            // Scaled by 2^22 and rounded half away from zero; e.g. 0.5625 becomes 2359296.
            c.weights[std::size_t(xx * c.kernelSize + x)] = std::int32_t(w < 0 ? -0.5 + fixed : 0.5 + fixed);
        }
        c.first[std::size_t(xx)] = xmin;
        c.count[std::size_t(xx)] = xmax;
    }
    return c;
}

// Values at or above 256 · 2^22 saturate to 255, zero or less give 0, others drop the 22 fraction
// bits; callers start each sum at half so this shift rounds to nearest.
std::uint8_t clip8(std::int64_t value)
{
    if (value >= (std::int64_t(1) << kPrecisionBits << 8))
        return 255;
    if (value <= 0)
        return 0;
    return std::uint8_t(value >> kPrecisionBits);
}

} // namespace

// Example with factor 32 and maxPixels 500000: 1000 × 700 rounds to 992 × 704 = 698368, too many,
// so beta = √1.4 ≈ 1.183 and the sides floor to 832 and 576, 479232 pixels.
ImageSize smartResize(
    std::int64_t height, std::int64_t width, std::int64_t factor, std::int64_t minPixels, std::int64_t maxPixels)
{
    if (height <= 0 || width <= 0 || factor <= 0)
        throw RuntimeError("The image is empty, so it can\u2019t be described.");
    // The aspect limit is checked on the original sides, before any rounding.
    if (double(std::max(height, width)) / double(std::min(height, width)) > 200.0)
        throw RuntimeError("The image is too narrow for the model: its sides differ by more than 200 times.");
    const double h = double(height);
    const double w = double(width);
    const double f = double(factor);
    // Python's round() rounds halves to even, as nearbyint does in the default mode.
    std::int64_t hBar = std::int64_t(std::nearbyint(h / f)) * factor;
    std::int64_t wBar = std::int64_t(std::nearbyint(w / f)) * factor;
    // The area test uses the rounded sides but the rescale starts from the original ones; flooring
    // keeps the area at or under maxPixels except where max() lifts a side to one factor.
    if (hBar * wBar > maxPixels) {
        const double beta = std::sqrt(h * w / double(maxPixels));
        hBar = std::max(factor, std::int64_t(std::floor(h / beta / f)) * factor);
        wBar = std::max(factor, std::int64_t(std::floor(w / beta / f)) * factor);
    } else if (hBar * wBar < minPixels) {
        const double beta = std::sqrt(double(minPixels) / (h * w));
        hBar = std::int64_t(std::ceil(h * beta / f)) * factor;
        wBar = std::int64_t(std::ceil(w * beta / f)) * factor;
    }
    return {wBar, hBar};
}

// Example: 4000 × 3000 into 1000 × 1000 scales by min(0.25, 0.333) = 0.25, giving 1000 × 750; the
// clamp keeps each side between 1 and the target.
ImageSize fitInside(ImageSize image, ImageSize target)
{
    if (image.width <= target.width && image.height <= target.height)
        return image;
    const double scale
        = std::min(double(target.width) / double(image.width), double(target.height) / double(image.height));
    return {std::clamp<std::int64_t>(std::int64_t(std::lround(double(image.width) * scale)), 1, target.width),
        std::clamp<std::int64_t>(std::int64_t(std::lround(double(image.height) * scale)), 1, target.height)};
}

RgbImage toRgb(const RgbaImage& image, ThreadPool* pool)
{
    // The buffer must hold exactly four bytes per pixel before any indexing.
    if (image.width <= 0 || image.height <= 0
        || image.pixels.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
        throw RuntimeError("The image data doesn\u2019t match its size, so it can\u2019t be described.");
    RgbImage out {image.width, image.height, std::vector<std::uint8_t>(std::size_t(image.width * image.height) * 3)};
    parallelForOrInline(pool, image.height, 32, [&](std::int64_t first, std::int64_t last) {
        for (std::size_t i = std::size_t(first * image.width); i < std::size_t(last * image.width); ++i) {
            const std::uint8_t* p = &image.pixels[i * 4];
            const unsigned alpha = p[3];
            for (int c = 0; c < 3; ++c) {
                // PIL's alpha_composite over opaque white, in integers: (src·a + 255·(255 − a)) / 255.
                const unsigned blended = (unsigned(p[c]) * alpha + 255u * (255u - alpha) + 127u) / 255u;
                // The +127 makes the division round to nearest: red 200 at alpha 128 gives (25600
                // + 32385 + 127) / 255 = 227; alpha 255 returns the source byte and alpha 0 gives
                // 255.
                out.pixels[i * 3 + std::size_t(c)] = std::uint8_t(blended);
            }
        }
    });
    return out;
}

RgbImage resizeBicubic(const RgbImage& image, std::int64_t width, std::int64_t height, ThreadPool* pool)
{
    if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0)
        throw RuntimeError("The image can\u2019t be resized to an empty size.");
    constexpr int channels = 3;
    // Seed for every sum, so clip8's shift rounds to nearest instead of down.
    const std::int32_t half = std::int32_t(1) << (kPrecisionBits - 1);
    // The vertical coefficients come first because they decide which input rows the horizontal
    // pass must produce.
    const Coefficients vertical = precompute(image.height, height);

    // Horizontal pass over the rows the vertical pass reads.
    RgbImage temp;
    std::int64_t rowOffset = 0;
    const RgbImage* source = &image;
    if (width != image.width) {
        const Coefficients horizontal = precompute(image.width, width);
        // Window starts and ends never decrease with the output index, so the first output's start
        // and the last output's end bound every row the vertical pass reads.
        const std::int64_t firstRow = vertical.first.front();
        const std::int64_t lastRow = vertical.first.back() + vertical.count.back();
        temp = RgbImage {
            width, lastRow - firstRow, std::vector<std::uint8_t>(std::size_t(width * (lastRow - firstRow) * channels))};
        parallelForOrInline(pool, temp.height, 8, [&](std::int64_t firstY, std::int64_t lastY) {
            for (std::int64_t y = firstY; y < lastY; ++y) {
                const std::uint8_t* in = &image.pixels[std::size_t((y + firstRow) * image.width * channels)];
                std::uint8_t* out = &temp.pixels[std::size_t(y * width * channels)];
                for (std::int64_t xx = 0; xx < width; ++xx) {
                    const std::int32_t* k = &horizontal.weights[std::size_t(xx * horizontal.kernelSize)];
                    const std::int64_t xmin = horizontal.first[std::size_t(xx)];
                    for (int c = 0; c < channels; ++c) {
                        std::int64_t sum = half;
                        for (std::int64_t x = 0; x < horizontal.count[std::size_t(xx)]; ++x)
                            sum += std::int64_t(in[(x + xmin) * channels + c]) * k[x];
                        out[xx * channels + c] = clip8(sum);
                    }
                }
            }
        });
        source = &temp;
        // Rows of temp begin at input row firstRow; the vertical pass subtracts this offset.
        rowOffset = firstRow;
    }
    // With only the width changed, temp is already the result; with no change at all, the input is
    // returned as a copy.
    if (height == image.height)
        return source == &temp ? std::move(temp) : image;

    RgbImage out {width, height, std::vector<std::uint8_t>(std::size_t(width * height * channels))};
    parallelForOrInline(pool, height, 8, [&](std::int64_t firstY, std::int64_t lastY) {
        for (std::int64_t yy = firstY; yy < lastY; ++yy) {
            const std::int32_t* k = &vertical.weights[std::size_t(yy * vertical.kernelSize)];
            const std::int64_t ymin = vertical.first[std::size_t(yy)] - rowOffset;
            const std::int64_t count = vertical.count[std::size_t(yy)];
            // The vertical weights are the same for each channel, so the loop runs over the
            // interleaved bytes of a row.
            for (std::int64_t xx = 0; xx < width * channels; ++xx) {
                std::int64_t sum = half;
                for (std::int64_t y = 0; y < count; ++y)
                    sum += std::int64_t(source->pixels[std::size_t((ymin + y) * width * channels + xx)]) * k[y];
                out.pixels[std::size_t(yy * width * channels + xx)] = clip8(sum);
            }
        }
    });
    return out;
}

// Example: patch 16, merge 2, temporal 2 on a 448 × 448 image give a 28 × 28 grid, 784 rows of 3 ·
// 2 · 16 · 16 = 1536 floats.
ProcessedImage patchify(const RgbImage& image, const PreprocessorConfig& config, ThreadPool* pool)
{
    const std::int64_t patch = config.patchSize;
    const std::int64_t merge = config.mergeSize;
    const std::int64_t temporal = config.temporalPatchSize;
    constexpr std::int64_t channels = 3;
    if (image.width % (patch * merge) != 0 || image.height % (patch * merge) != 0)
        throw RuntimeError("The image was not brought to a whole number of patches.");
    ProcessedImage out;
    // A still image is one temporal step.
    out.gridT = 1;
    out.gridH = image.height / patch;
    out.gridW = image.width / patch;
    out.rowSize = channels * temporal * patch * patch;

    // Normalised planes [channel, y, x], as the reference computes them: x · (1/255) in double,
    // rounded to float, then (x − mean) / std in float.
    // Each of the 256 values of a channel has one result, so they are worked out once.
    float normalised[channels][256];
    const double rescale = 1.0 / 255.0;
    // Each channel maps its 256 possible bytes to floats once, so the per-pixel work below is a
    // table lookup.
    for (std::int64_t c = 0; c < channels; ++c) {
        const float mean = float(config.imageMean[std::size_t(c)]);
        const float deviation = float(config.imageStd[std::size_t(c)]);
        for (int value = 0; value < 256; ++value)
            normalised[c][value] = (float(double(value) * rescale) - mean) / deviation;
    }

    // Row order: [window row][window column][row in window][column in window];
    // column order: [channel][time][y][x]; every frame of the temporal patch is the same picture.
    out.pixelValues.resize(std::size_t(out.patches() * out.rowSize));
    const std::int64_t windowsW = out.gridW / merge;
    const std::int64_t windowRows = out.gridH / merge;
    parallelForOrInline(pool, windowRows, 1, [&](std::int64_t firstWindowRow, std::int64_t lastWindowRow) {
        for (std::int64_t wy = firstWindowRow; wy < lastWindowRow; ++wy) {
            // Each window row holds windowsW · merge² patches, so a range of window rows writes
            // its own block of rows.
            std::int64_t row = wy * windowsW * merge * merge;
            for (std::int64_t wx = 0; wx < windowsW; ++wx) {
                for (std::int64_t my = 0; my < merge; ++my) {
                    for (std::int64_t mx = 0; mx < merge; ++mx, ++row) {
                        const std::int64_t top = (wy * merge + my) * patch;
                        const std::int64_t left = (wx * merge + mx) * patch;
                        float* dst = &out.pixelValues[std::size_t(row * out.rowSize)];
                        for (std::int64_t c = 0; c < channels; ++c) {
                            // Each temporal frame repeats the same pixels.
                            for (std::int64_t t = 0; t < temporal; ++t) {
                                for (std::int64_t y = 0; y < patch; ++y) {
                                    const std::uint8_t* src
                                        = &image.pixels[std::size_t(((top + y) * image.width + left) * channels + c)];
                                    for (std::int64_t x = 0; x < patch; ++x)
                                        dst[x] = normalised[c][src[x * channels]];
                                    dst += patch;
                                }
                            }
                        }
                    }
                }
            }
        }
    });
    return out;
}

ProcessedImage processImage(
    const RgbaImage& image, const PreprocessorConfig& config, std::optional<ImageSize> target, ThreadPool* pool)
{
    RgbImage rgb = toRgb(image, pool);
    ImageSize fitted {rgb.width, rgb.height};
    if (target)
        fitted = fitInside(fitted, *target);
    // The size is chosen from the fitted size, but resizeBicubic samples from the full RGB image,
    // so pixels are resampled only once.
    const ImageSize size = smartResize(
        fitted.height, fitted.width, config.patchSize * config.mergeSize, config.minPixels, config.maxPixels);
    // A size that already matches skips resampling.
    if (size.width != rgb.width || size.height != rgb.height)
        rgb = resizeBicubic(rgb, size.width, size.height, pool);
    return patchify(rgb, config, pool);
}

} // namespace vr
