#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vr {

class ThreadPool;

// Keys and values of every decoder layer for one conversation, [length, kvHeads · headDim] per
// layer, contiguous (row stride rowStride() elements), in whole pages taken ahead (PageMemory.h).
// Elements are float32, or bfloat16 (rounded to nearest even), which halves what attention reads
// when decoding. append() may move a layer's arrays: take keys() and values() after it.
class KVCache
{
public:
    enum class Element : std::uint8_t { Float32, BFloat16 };

    KVCache(std::int64_t layers, std::int64_t kvHeads, std::int64_t headDim, Element element = Element::Float32);

    // Appends `tokens` rows of keys and values (row strides ldk, ldv) to `layer`, the rows shared
    // out over `pool` when one is given.
    void append(std::int64_t layer, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
        std::int64_t tokens, ThreadPool* pool = nullptr);
    std::int64_t length(std::int64_t layer) const { return m_layers[std::size_t(layer)].length; }
    Element element() const { return m_element; }
    // The layer's rows: floats for Float32, bfloat16 bits for BFloat16.
    const void* keys(std::int64_t layer) const { return m_layers[std::size_t(layer)].keys.data(); }
    const void* values(std::int64_t layer) const { return m_layers[std::size_t(layer)].values.data(); }
    std::int64_t rowStride() const { return m_rowStride; }
    std::int64_t layers() const { return std::int64_t(m_layers.size()); }
    // Room for `tokens` positions in every layer, so that appending up to there never moves the
    // cache or takes a page; the layers are shared out over `pool` when one is given.
    void reserve(std::int64_t tokens, ThreadPool* pool = nullptr);
    // Keeps the first `tokens` positions of every layer.
    void truncate(std::int64_t tokens);
    // Drops everything and releases the memory.
    void clear();
    std::size_t bytes() const;

private:
    // Whole pages; grows without copying.
    class Rows
    {
    public:
        Rows() = default;
        ~Rows();
        Rows(Rows&& other) noexcept;
        Rows& operator=(Rows&& other) noexcept;
        Rows(const Rows&) = delete;
        Rows& operator=(const Rows&) = delete;

        std::byte* data() const { return m_data; }
        std::size_t capacity() const { return m_bytes; }
        void reserve(std::size_t bytes);
        void release();

    private:
        std::byte* m_data = nullptr;
        std::size_t m_bytes = 0; // 0 or whole pages
    };
    struct Layer
    {
        std::int64_t length = 0;
        Rows keys;
        Rows values;
    };
    void reserveLayer(Layer& layer, std::int64_t tokens);

    std::size_t rowBytes() const
    {
        return std::size_t(m_rowStride) * (m_element == Element::BFloat16 ? sizeof(std::uint16_t) : sizeof(float));
    }

    std::int64_t m_rowStride;
    Element m_element;
    std::vector<Layer> m_layers;
};

} // namespace vr
