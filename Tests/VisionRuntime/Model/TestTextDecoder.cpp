/*
 * Checks the tiny model's text decoder against reference activations stored as .npy files: the
 * multimodal rotary positions of the image prompt, a full prefill's embeddings, layer outputs and
 * logits, greedy decoding through a key/value cache, the weight ranges used to count bytes per
 * token, and that skipping unread rows in the last layer changes nothing. TinyModel loads
 * hyperparameters and weights and encodes the reference pixel values; ImagePrompt pairs each image
 * placeholder with the next row of those features. topIds and expectTop10 compare each row's ten
 * largest logits while tolerating swaps between near-equal values.
 */
#include "ModelTestSupport.h"

#include "Qwen3VL/Qwen3VLWeights.h"
#include "Qwen3VL/TextDecoder.h"
#include "Qwen3VL/VisionEncoder.h"
#include "RuntimeError.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

using namespace vr;

namespace {

struct TinyModel
{
    // Members initialise in declaration order, so hyper is read before weights uses it.
    Qwen3VLHyperparameters hyper = Qwen3VLHyperparameters::read(model_test::tinyModel());
    Qwen3VLWeights weights = Qwen3VLWeights::load(model_test::tinyModel(), hyper);
    ThreadPool pool {4};
    ComputeContext context;

    TinyModel()
    {
        // context.pool points into this object, so the context is only usable while this TinyModel
        // lives.
        context.pool = &pool;
        context.precision = Precision::Exact;
    }

    // Builds a ProcessedImage straight from the reference pixel values rather than from input.png,
    // so only the vision encoder is under test; the grid comes as t, h, w and the row size is the
    // pixel array's second dimension.
    VisionFeatures referenceImage() const
    {
        const NpyArray pixels = model_test::load("pixel_values");
        const NpyArray grid = model_test::load("image_grid_thw");
        ProcessedImage image {{pixels.floats.begin(), pixels.floats.end()}, grid.integers[0], grid.integers[1],
            grid.integers[2], pixels.shape[1]};
        return VisionEncoder(hyper.model.vision, weights.vision).encode(context, image);
    }
};

// Narrows the 64-bit ids read from .npy files to the decoder's 32-bit ids through the vector's
// range constructor, without a range check.
std::vector<std::int32_t> toIds(const std::vector<std::int64_t>& values)
{
    return {values.begin(), values.end()};
}

// The reference's image prompt: its ids, their positions and the image rows among them.
struct ImagePrompt
{
    // The k-th placeholder in the prompt, counting from 0, reads feature row k; every other token
    // keeps a default VisualRow.
    ImagePrompt(const TinyModel& model, const VisionFeatures& image)
        : ids(toIds(model_test::load("input_ids").integers))
    {
        const VisionFeatures* images[] = {&image};
        positions = multimodalPositions(ids, model.hyper.model.imageTokenId, images, 2);
        visual.resize(ids.size());
        std::int64_t row = 0;
        for (std::size_t t = 0; t < ids.size(); ++t) {
            if (ids[t] == model.hyper.model.imageTokenId)
                visual[t] = {&image, row++};
        }
    }

    std::vector<std::int32_t> ids;
    RotaryPositions positions;
    std::vector<VisualRow> visual;
};

// Sorts only the first count of the indices by descending logit, ties going to the lower index so
// the order is deterministic: logits {1, 3, 3} with count 2 give {1, 2}.
std::vector<std::int64_t> topIds(const float* logits, std::int64_t vocab, int count)
{
    std::vector<std::int64_t> order(static_cast<std::size_t>(vocab));
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + count, order.end(),
        [&](std::int64_t a, std::int64_t b) { return logits[a] > logits[b] || (logits[a] == logits[b] && a < b); });
    order.resize(std::size_t(count));
    return order;
}

// Top-10 values within the tolerance at every row, and the ids wherever neighbouring reference
// values are more than 2e-4 apart (closer ones may swap under another summation order).
void expectTop10(const NpyArray& values, const NpyArray& ids, std::int64_t row, const float* logits, std::int64_t vocab)
{
    const std::vector<std::int64_t> ours = topIds(logits, vocab, 10);
    for (int j = 0; j < 10; ++j) {
        // The reference holds ten entries per row, one row after another, so rank j of row r sits
        // at r × 10 + j.
        const std::size_t at = std::size_t(row * 10 + j);
        const std::int64_t id = ids.integers[at];
        // The value is looked up at the reference's id, so this holds even where our order
        // differs.
        EXPECT_NEAR(logits[id], values.floats[at], model_test::kActivationTolerance)
            << "row " << row << " rank " << j << " id " << id;
        // Ranks 0 and 9 have no neighbour on one side inside the ten: with 5.0, 4.9999, 4.5 at
        // ranks 0 to 2, neither of the first two is checked by id.
        const bool separatedAbove = j == 0 || values.floats[at - 1] - values.floats[at] > 2e-4;
        const bool separatedBelow = j == 9 || values.floats[at] - values.floats[at + 1] > 2e-4;
        if (separatedAbove && separatedBelow) {
            EXPECT_EQ(ours[std::size_t(j)], id) << "row " << row << " rank " << j;
        }
    }
}

// Views count positions from begin on each of the three rotary axes without copying; begin + count
// must lie within every axis.
std::array<std::span<const std::int64_t>, 3> axes(
    const RotaryPositions& positions, std::size_t begin, std::size_t count)
{
    return {std::span(positions.axes[0]).subspan(begin, count), std::span(positions.axes[1]).subspan(begin, count),
        std::span(positions.axes[2]).subspan(begin, count)};
}

// max_element keeps the first of equal values, so ties resolve to the lowest id.
std::int64_t argmax(const std::vector<float>& logits)
{
    return std::max_element(logits.begin(), logits.end()) - logits.begin();
}

} // namespace

TEST(TextDecoder, RotaryPositionsOfTheImagePrompt)
{
    SKIP_WITHOUT_FIXTURES();
    const std::vector<std::int32_t> ids = toIds(model_test::load("input_ids").integers);
    const NpyArray expected = model_test::load("mrope_position_ids");
    const std::int64_t delta = model_test::load("rope_delta").integers[0];
    // Only the grid and token count matter to the positions, so the features are filled in by
    // hand, with no encoder run.
    VisionFeatures image;
    image.gridT = 1;
    image.gridH = 14;
    image.gridW = 20;
    image.tokens = 70;
    const VisionFeatures* images[] = {&image};
    const RotaryPositions positions = multimodalPositions(ids, 151655, images, 2);
    // The reference stores the three axes one after another, each ids.size() long, so axis a spans
    // [a × n, (a + 1) × n).
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::vector<std::int64_t> row(expected.integers.begin() + std::ptrdiff_t(axis * ids.size()),
            expected.integers.begin() + std::ptrdiff_t((axis + 1) * ids.size()));
        EXPECT_EQ(positions.axes[axis], row) << "axis " << axis;
    }
    // next is the position for the first generated token: the prompt length plus the reference's
    // delta.
    EXPECT_EQ(positions.next, std::int64_t(ids.size()) + delta);

    // Placeholders that do not match the images are refused.
    EXPECT_THROW(multimodalPositions(ids, 151655, {}, 2), RuntimeError);
    // Removing one placeholder leaves a run shorter than the image's token count.
    std::vector<std::int32_t> shortRun = ids;
    shortRun.erase(std::find(shortRun.begin(), shortRun.end(), 151655));
    EXPECT_THROW(multimodalPositions(shortRun, 151655, images, 2), RuntimeError);
}

TEST(TextDecoder, ImagePromptPrefillMatchesTheReference)
{
    SKIP_WITHOUT_FIXTURES();
    TinyModel model;
    const VisionFeatures image = model.referenceImage();
    const ImagePrompt prompt(model, image);
    const std::vector<std::int32_t>& ids = prompt.ids;
    const RotaryPositions& positions = prompt.positions;
    const std::vector<VisualRow>& visual = prompt.visual;
    const TextDecoder decoder(model.hyper.model.text, model.weights.text);
    // A fresh cache; the prefill must leave exactly the prompt's rows in it, as checked at the
    // end.
    KVCache cache = decoder.makeCache(model.context.precision);
    std::vector<float> logits;
    DecoderTrace trace;
    // LogitRows::All with a trace keeps the logits of every prompt row, the input embeddings and
    // each layer's output.
    decoder.forward(model.context, cache, ids, axes(positions, 0, ids.size()), visual, LogitRows::All, logits, &trace);

    const double tolerance = model_test::kActivationTolerance;
    const NpyArray inputs = model_test::load("inputs_embeds");
    ASSERT_EQ(trace.inputEmbeddings.size(), inputs.floats.size());
    EXPECT_CLOSE(
        inputs.floats.data(), trace.inputEmbeddings.data(), inputs.floats.size(), tolerance, "input embeddings");
    const NpyArray layers = model_test::load("decoder_layer_outputs");
    // One layer's reference is shape[1] × shape[2] floats, and the layers follow one another.
    const std::size_t layerSize = std::size_t(layers.shape[1] * layers.shape[2]);
    ASSERT_EQ(std::int64_t(trace.layerOutputs.size()), layers.shape[0]);
    for (std::size_t l = 0; l < trace.layerOutputs.size(); ++l)
        EXPECT_CLOSE(layers.floats.data() + l * layerSize, trace.layerOutputs[l].data(), layerSize, tolerance,
            "decoder layer " << l);

    const std::int64_t vocab = model.hyper.model.text.vocabSize;
    const NpyArray last = model_test::load("logits_last");
    // With every row kept, the last row's logits start at (n − 1) × vocab.
    EXPECT_CLOSE(last.floats.data(), logits.data() + (std::int64_t(ids.size()) - 1) * vocab, std::size_t(vocab),
        tolerance, "last logits");
    const NpyArray values = model_test::load("prefill_top10_values");
    const NpyArray topIds = model_test::load("prefill_top10_ids");
    for (std::int64_t t = 0; t < std::int64_t(ids.size()); ++t)
        expectTop10(values, topIds, t, logits.data() + t * vocab, vocab);
    // The whole prompt went into layer 0's cache, one row per token.
    EXPECT_EQ(cache.length(0), std::int64_t(ids.size()));
}

// The benchmarks read these ranges as the bytes a token reads: they must come to the same total.
TEST(TextDecoder, WeightRangesHoldTheBytesATokenReads)
{
    SKIP_WITHOUT_FIXTURES();
    TinyModel model;
    const TextDecoder decoder(model.hyper.model.text, model.weights.text);
    const std::vector<std::span<const std::byte>> ranges = decoder.weightRangesPerToken();
    // Codes, scales and biases of the seven products of each layer and of the output head.
    EXPECT_EQ(ranges.size(), 3 * (7 * model.weights.text.layers.size() + 1));
    double bytes = 0;
    for (const std::span<const std::byte>& range : ranges) {
        EXPECT_NE(range.data(), nullptr);
        EXPECT_GT(range.size(), 0u);
        bytes += double(range.size());
    }
    const MatrixView& table = model.weights.text.embedTokens;
    // The token's embedding row is one row of the table and is not among the ranges: its words at
    // 4 bytes each plus 2 × 2 bytes per group, which weightBytesPerToken must also count.
    const double tableRow = double(table.wordsPerRow() * 4 + table.groupsPerRow() * 2 * 2);
    EXPECT_DOUBLE_EQ(bytes + tableRow, decoder.weightBytesPerToken());
}

TEST(TextDecoder, GreedyStepsFollowTheReferenceWithTheCache)
{
    SKIP_WITHOUT_FIXTURES();
    TinyModel model;
    const VisionFeatures image = model.referenceImage();
    const TextDecoder decoder(model.hyper.model.text, model.weights.text);
    const std::int64_t vocab = model.hyper.model.text.vocabSize;

    struct Prompt
    {
        const char* ids;
        const char* greedy;
        const char* values;
        const char* topIds;
        bool withImage;
    };
    for (const Prompt& prompt :
        {Prompt {"input_ids", "greedy_ids", "greedy_top10_values", "greedy_top10_ids", true},
            Prompt {"text_input_ids", "text_greedy_ids", "text_greedy_top10_values", "text_greedy_top10_ids", false}}) {
        SCOPED_TRACE(prompt.ids);
        const std::vector<std::int32_t> ids = toIds(model_test::load(prompt.ids).integers);
        const std::vector<std::int64_t> greedy = model_test::load(prompt.greedy).integers;
        const NpyArray values = model_test::load(prompt.values);
        const NpyArray topIds = model_test::load(prompt.topIds);
        // The text prompt passes no images, so it must contain no placeholders, or
        // multimodalPositions would refuse it.
        std::vector<const VisionFeatures*> images;
        if (prompt.withImage)
            images.push_back(&image);
        const RotaryPositions positions = multimodalPositions(ids, model.hyper.model.imageTokenId, images, 2);
        std::vector<VisualRow> visual(ids.size());
        std::int64_t row = 0;
        for (std::size_t t = 0; t < ids.size(); ++t) {
            if (ids[t] == model.hyper.model.imageTokenId)
                visual[t] = {&image, row++};
        }
        KVCache cache = decoder.makeCache(model.context.precision);
        std::vector<float> logits;
        // Prefill in two uneven steps, as a step size smaller than the prompt would cut it.
        const std::size_t split = ids.size() / 3;
        decoder.forward(model.context, cache, std::span(ids).first(split), axes(positions, 0, split),
            std::span(visual).first(split), LogitRows::None, logits);
        decoder.forward(model.context, cache, std::span(ids).subspan(split), axes(positions, split, ids.size() - split),
            std::span(visual).subspan(split), LogitRows::Last, logits);
        // Generated tokens continue from positions.next, one position per step, the same on all
        // three axes.
        std::int64_t position = positions.next;
        // Each step checks the logits that chose the token, then feeds the reference's token back,
        // so the cache grows exactly as the reference's did; the ASSERT stops at the first wrong
        // choice.
        for (std::size_t step = 0; step < greedy.size(); ++step) {
            expectTop10(values, topIds, std::int64_t(step), logits.data(), vocab);
            ASSERT_EQ(argmax(logits), greedy[step]) << "greedy step " << step;
            const std::int32_t next = std::int32_t(greedy[step]);
            const std::int64_t at[] = {position++};
            // A generated token has no visual row, so an empty span is passed.
            decoder.forward(model.context, cache, std::span(&next, 1), {at, at, at}, {}, LogitRows::Last, logits);
        }
    }
}

// The last layer runs past its keys and values only for the rows whose logits are asked for; a
// trace keeps every row. Both must leave the same cache and logits, bit for bit, in both
// precisions: a step without logits, then one with the last row's, each longer than the rows the
// last layer keeps.
TEST(TextDecoder, SkippingRowsNoOneReadsChangesNothing)
{
    SKIP_WITHOUT_FIXTURES();
    TinyModel model;
    const VisionFeatures image = model.referenceImage();
    const TextDecoder decoder(model.hyper.model.text, model.weights.text);
    const ImagePrompt prompt(model, image);
    const std::vector<std::int32_t>& ids = prompt.ids;
    const RotaryPositions& positions = prompt.positions;
    const std::vector<VisualRow>& visual = prompt.visual;
    const std::size_t split = ids.size() / 3;
    ASSERT_GT(split, std::size_t(kFusedAttentionQueries));
    ASSERT_GT(ids.size() - split, std::size_t(kFusedAttentionQueries));

    for (const Precision precision : {Precision::Exact, Precision::Fast}) {
        SCOPED_TRACE(precision == Precision::Exact ? "exact" : "fast");
        // The shared context switches precision for each pass, and each cache is made with the
        // same precision.
        model.context.precision = precision;
        // Both prefills use the same split and return their cache; only the traced one keeps every
        // row through the last layer.
        const auto prefill = [&](bool traced, std::vector<float>& logits) {
            KVCache cache = decoder.makeCache(precision);
            DecoderTrace trace;
            DecoderTrace* traces = traced ? &trace : nullptr;
            decoder.forward(model.context, cache, std::span(ids).first(split), axes(positions, 0, split),
                std::span(visual).first(split), LogitRows::None, logits, traces);
            decoder.forward(model.context, cache, std::span(ids).subspan(split),
                axes(positions, split, ids.size() - split), std::span(visual).subspan(split), LogitRows::Last, logits,
                traces);
            return cache;
        };
        std::vector<float> everyRow, readRows;
        const KVCache full = prefill(true, everyRow);
        const KVCache skipped = prefill(false, readRows);
        // Vector equality compares every float exactly, so even a rounding difference fails.
        EXPECT_TRUE(everyRow == readRows) << "the last row's logits differ";
        // Bytes per stored element: 2 for bfloat16 entries, 4 otherwise.
        const std::size_t element = full.element() == KVCache::Element::BFloat16 ? 2 : 4;
        for (std::int64_t layer = 0; layer < full.layers(); ++layer) {
            // Equal lengths must hold first, or memcmp would read past the shorter cache.
            ASSERT_EQ(skipped.length(layer), full.length(layer));
            // length rows of rowStride elements each, compared byte for byte for keys and values.
            const std::size_t bytes = std::size_t(full.length(layer) * full.rowStride()) * element;
            EXPECT_EQ(std::memcmp(full.keys(layer), skipped.keys(layer), bytes), 0) << "keys of layer " << layer;
            EXPECT_EQ(std::memcmp(full.values(layer), skipped.values(layer), bytes), 0) << "values of layer " << layer;
        }
    }
}
