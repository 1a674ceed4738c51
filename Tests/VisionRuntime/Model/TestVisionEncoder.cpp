/*
 * Checks the vision encoder of a tiny model against reference arrays saved as .npy fixtures. A
 * helper rebuilds the reference ProcessedImage from the saved pixel values and grid sizes. The
 * first test runs at exact precision with a trace and compares each recorded stage within the
 * shared activation tolerance, from patch embeddings through every block to the final image
 * embeddings and DeepStack features. The second runs at fast precision without a trace and checks
 * only the final embeddings, under a looser bound. Both skip when the fixtures are absent, and
 * both read the hyperparameters first because the weight loader takes them.
 */
#include "ModelTestSupport.h"

#include "Qwen3VL/Qwen3VLWeights.h"
#include "Qwen3VL/VisionEncoder.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

using namespace vr;

namespace {

// Only the first three integers of image_grid_thw are read, as T, H and W, so that array must hold
// at least three. The row size is the second dimension of pixel_values, so the pixel array is
// expected to be two-dimensional.
ProcessedImage referencePixels()
{
    const NpyArray pixels = model_test::load("pixel_values");
    const NpyArray grid = model_test::load("image_grid_thw");
    ProcessedImage image;
    image.pixelValues.assign(pixels.floats.begin(), pixels.floats.end());
    image.gridT = grid.integers[0];
    image.gridH = grid.integers[1];
    image.gridW = grid.integers[2];
    image.rowSize = pixels.shape[1];
    return image;
}

} // namespace

TEST(VisionEncoder, MatchesTheReferenceLayerByLayer)
{
    SKIP_WITHOUT_FIXTURES();
    const auto hyper = Qwen3VLHyperparameters::read(model_test::tinyModel());
    const auto weights = Qwen3VLWeights::load(model_test::tinyModel(), hyper);
    ThreadPool pool(4);
    ComputeContext context;
    context.pool = &pool;
    // Exact precision is what lets every stage be held to the tight activation tolerance; the fast
    // test below needs 5e-2.
    context.precision = Precision::Exact;
    const VisionEncoder encoder(hyper.model.vision, weights.vision);
    // The trace pointer makes encode record the intermediate stages checked below; the fast test
    // passes none.
    VisionTrace trace;
    const VisionFeatures features = encoder.encode(context, referencePixels(), &trace);

    const NpyArray patch = model_test::load("vision_patch_embeds");
    const NpyArray position = model_test::load("vision_pos_embeds");
    const NpyArray blocks = model_test::load("vision_block_outputs");
    const NpyArray image = model_test::load("image_embeds");
    const NpyArray deepstack = model_test::load("deepstack_features");
    const double tolerance = model_test::kActivationTolerance;
    // Sizes are asserted before each comparison because EXPECT_CLOSE reads the reference's element
    // count from both buffers, so a shorter result would be read past its end.
    ASSERT_EQ(trace.patchEmbeddings.size(), patch.floats.size());
    EXPECT_CLOSE(patch.floats.data(), trace.patchEmbeddings.data(), patch.floats.size(), tolerance, "patch embeddings");
    ASSERT_EQ(trace.positionEmbeddings.size(), position.floats.size());
    EXPECT_CLOSE(position.floats.data(), trace.positionEmbeddings.data(), position.floats.size(), tolerance,
        "position embeddings");
    // Block outputs are stacked along the first axis, one slice per block, and each slice is the
    // product of the other two dimensions; for shape [2, 16, 32] a slice is 512 floats and block 1
    // starts at offset 512.
    ASSERT_EQ(std::int64_t(trace.blockOutputs.size()), blocks.shape[0]);
    const std::size_t blockSize = std::size_t(blocks.shape[1] * blocks.shape[2]);
    for (std::size_t b = 0; b < trace.blockOutputs.size(); ++b)
        EXPECT_CLOSE(blocks.floats.data() + b * blockSize, trace.blockOutputs[b].data(), blockSize, tolerance,
            "vision block " << b);
    // The token count must equal the first dimension of image_embeds, one row per merged image
    // token.
    EXPECT_EQ(features.tokens, image.shape[0]);
    ASSERT_EQ(features.embeddings.size(), image.floats.size());
    EXPECT_CLOSE(image.floats.data(), features.embeddings.data(), image.floats.size(), tolerance, "image embeddings");
    // DeepStack features use the same stacking as the block outputs, and each feature's length is
    // asserted before it is compared.
    ASSERT_EQ(std::int64_t(features.deepstack.size()), deepstack.shape[0]);
    const std::size_t featureSize = std::size_t(deepstack.shape[1] * deepstack.shape[2]);
    for (std::size_t k = 0; k < features.deepstack.size(); ++k) {
        ASSERT_EQ(features.deepstack[k].size(), featureSize);
        EXPECT_CLOSE(deepstack.floats.data() + k * featureSize, features.deepstack[k].data(), featureSize, tolerance,
            "DeepStack feature " << k);
    }
}

TEST(VisionEncoder, FastPrecisionStaysNearTheReference)
{
    SKIP_WITHOUT_FIXTURES();
    const auto hyper = Qwen3VLHyperparameters::read(model_test::tinyModel());
    const auto weights = Qwen3VLWeights::load(model_test::tinyModel(), hyper);
    ThreadPool pool(3);
    ComputeContext context;
    context.pool = &pool;
    context.precision = Precision::Fast;
    // The encoder is a temporary here, and encode is called without a trace.
    const VisionFeatures features
        = VisionEncoder(hyper.model.vision, weights.vision).encode(context, referencePixels());
    const NpyArray image = model_test::load("image_embeds");
    ASSERT_EQ(features.embeddings.size(), image.floats.size());
    // bfloat16 activations: errors of order 1e-2.
    EXPECT_CLOSE(image.floats.data(), features.embeddings.data(), image.floats.size(), 5e-2, "image embeddings");
}
