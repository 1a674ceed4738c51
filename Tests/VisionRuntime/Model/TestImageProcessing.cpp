/*
 * Tests the image preprocessing path. smartResize picks a size of whole 32-pixel windows within
 * pixel bounds, fitInside shrinks to a target, and toRgb composites alpha over white. Bicubic
 * resizing must match stored Pillow output byte for byte, and processImage must reproduce the
 * reference pixel values and grid. The last tests check that fitting to a target comes before
 * window rounding, and that splitting the work over a thread pool leaves every value unchanged.
 */
#include "ModelTestSupport.h"

#include "ModelConfig.h"
#include "RuntimeError.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <random>

using namespace vr;

namespace {

// A mean and deviation of 0.5 map a channel byte b to (b / 255 − 0.5) / 0.5, so values lie between
// −1 and 1.
PreprocessorConfig qwenProcessor()
{
    PreprocessorConfig config;
    config.minPixels = 65536;
    config.maxPixels = 16777216;
    config.imageMean = {0.5, 0.5, 0.5};
    config.imageStd = {0.5, 0.5, 0.5};
    return config;
}

} // namespace

TEST(ImageProcessing, SmartResizeKeepsAspectWithinPixelBounds)
{
    struct Case
    {
        std::int64_t height, width;
        std::int64_t minPixels, maxPixels;
        ImageSize expected;
    };
    // Each expected size must have both sides multiples of 32 and a pixel count within the bounds:
    // 320 × 224 gives 71680 ≥ 65536, and 864 × 1152 gives 995328 ≤ 1003520.
    const Case cases[] = {
        {64, 96, 65536, 16777216, {320, 224}}, // upscaled to the minimum
        {768, 768, 65536, 16777216, {768, 768}}, // already whole windows
        {500, 700, 65536, 16777216, {704, 512}}, // rounded to the nearest multiple (half to even)
        {48, 80, 65536, 16777216, {352, 224}}, {4000, 3000, 65536, 1003520, {864, 1152}}, // shrunk under the maximum
        {10, 1000, 1024, 16777216, {320, 32}}, // a thin strip keeps at least one window
    };
    for (const Case& c : cases) {
        const ImageSize size = smartResize(c.height, c.width, 32, c.minPixels, c.maxPixels);
        EXPECT_EQ(size, c.expected) << c.height << " x " << c.width << " gave " << size.height << " x " << size.width;
        EXPECT_EQ(size.width % 32, 0);
        EXPECT_EQ(size.height % 32, 0);
    }
    // A height of 1 or 0 must throw rather than yield a size.
    EXPECT_THROW(smartResize(1, 300, 32, 65536, 16777216), RuntimeError);
    EXPECT_THROW(smartResize(0, 300, 32, 65536, 16777216), RuntimeError);
}

TEST(ImageProcessing, FitInsideShrinksOnlyWhatIsTooLarge)
{
    // Only a side beyond the target is scaled down, keeping the aspect: 1000 × 3000 scales by 768
    // / 3000 to 256 × 768, and the 1-pixel side of 5000 × 1 stays 1 instead of reaching zero.
    EXPECT_EQ(fitInside({96, 64}, {768, 768}), (ImageSize {96, 64}));
    EXPECT_EQ(fitInside({1536, 768}, {768, 768}), (ImageSize {768, 384}));
    EXPECT_EQ(fitInside({1000, 3000}, {768, 768}), (ImageSize {256, 768}));
    EXPECT_EQ(fitInside({5000, 1}, {512, 512}), (ImageSize {512, 1}));
}

TEST(ImageProcessing, AlphaIsCompositedOverWhite)
{
    // Two pixels: one opaque, kept as it is, and one fully transparent black, which must come out
    // white.
    const RgbaImage image {2, 1, {10, 20, 30, 255, 0, 0, 0, 0}};
    const RgbImage rgb = toRgb(image);
    EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t> {10, 20, 30, 255, 255, 255}));
    // A 3 × 3 image needs 36 bytes, so 8 are refused.
    EXPECT_THROW(toRgb(RgbaImage {3, 3, std::vector<std::uint8_t>(8)}), RuntimeError);
}

TEST(ImageProcessing, BicubicResizeMatchesThePillowReference)
{
    SKIP_WITHOUT_FIXTURES();
    const RgbImage input = toRgb(model_test::decodePng(model_test::reference() / "input.png"));
    const RgbImage expected = toRgb(model_test::decodePng(model_test::reference() / "resized_input.png"));
    // The resize is only meaningful for the known 96 × 64 input.
    ASSERT_EQ(input.width, 96);
    ASSERT_EQ(input.height, 64);
    const RgbImage resized = resizeBicubic(input, expected.width, expected.height);
    ASSERT_EQ(resized.pixels.size(), expected.pixels.size());
    std::size_t differing = 0;
    // Counts exact byte mismatches, with no tolerance.
    for (std::size_t i = 0; i < resized.pixels.size(); ++i)
        differing += resized.pixels[i] != expected.pixels[i];
    EXPECT_EQ(differing, 0u) << "bytes differing from PIL's bicubic resize";
}

TEST(ImageProcessing, PixelValuesMatchTheReferenceProcessor)
{
    SKIP_WITHOUT_FIXTURES();
    const PreprocessorConfig config = readPreprocessorConfig(model_test::tinyModel() / "preprocessor_config.json");
    const RgbaImage input = model_test::decodePng(model_test::reference() / "input.png");
    const NpyArray expected = model_test::load("pixel_values");
    const NpyArray grid = model_test::load("image_grid_thw");
    // The target size is larger than the picture, so fitting changes nothing.
    for (const auto& target : {std::optional<ImageSize>(), std::optional<ImageSize>(ImageSize {768, 768})}) {
        const ProcessedImage processed = processImage(input, config, target);
        EXPECT_EQ(processed.gridT, grid.integers[0]);
        EXPECT_EQ(processed.gridH, grid.integers[1]);
        EXPECT_EQ(processed.gridW, grid.integers[2]);
        // pixelValues holds the reference's two-dimensional array flat, rowSize floats per row.
        ASSERT_EQ(std::int64_t(processed.pixelValues.size()), expected.shape[0] * expected.shape[1]);
        EXPECT_EQ(processed.rowSize, expected.shape[1]);
        EXPECT_CLOSE(
            expected.floats.data(), processed.pixelValues.data(), expected.floats.size(), 1e-6, "pixel_values");
    }
}

TEST(ImageProcessing, ALargePictureIsFittedToTheTargetFirst)
{
    PreprocessorConfig config = qwenProcessor();
    // Every colour byte is 200 and every alpha 255, so each normalized value must equal (200 / 255
    // − 0.5) / 0.5 ≈ 0.569.
    RgbaImage image {1600, 800, std::vector<std::uint8_t>(1600 * 800 * 4, 200)};
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 255;
    const ProcessedImage processed = processImage(image, config, ImageSize {768, 768});
    // 768 × 384 fits, then whole 32-pixel windows: 48 × 24 patches.
    EXPECT_EQ(processed.gridW, 48);
    EXPECT_EQ(processed.gridH, 24);
    const float expected = (float(200.0 / 255.0) - 0.5f) / 0.5f;
    for (float value : processed.pixelValues)
        ASSERT_FLOAT_EQ(value, expected);
}

TEST(ImageProcessing, ThePoolSplitsTheWorkWithoutChangingIt)
{
    const PreprocessorConfig config = qwenProcessor();
    // A fixed seed makes the random picture the same on every run; neither 403 nor 277 is a
    // multiple of 32.
    std::mt19937 random(7);
    RgbaImage image {403, 277, std::vector<std::uint8_t>(403 * 277 * 4)};
    for (std::uint8_t& byte : image.pixels)
        byte = std::uint8_t(random());
    ThreadPool pool(4);
    // Shrunk to fit, and enlarged to the processor's least pixels: both resize passes run.
    for (const ImageSize target : {ImageSize {128, 128}, ImageSize {2000, 2000}}) {
        const ProcessedImage alone = processImage(image, config, target);
        const ProcessedImage shared = processImage(image, config, target, &pool);
        EXPECT_EQ(shared.gridH, alone.gridH);
        EXPECT_EQ(shared.gridW, alone.gridW);
        // Exact vector equality: the pool may split the work but not change a single float.
        EXPECT_EQ(shared.pixelValues, alone.pixelValues) << target.width;
    }
}
