#include "Kernels/KVCache.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace vr {

KVCache::KVCache(std::int64_t layers, std::int64_t kvHeads, std::int64_t headDim)
    : m_rowStride(kvHeads * headDim)
    , m_lengths(std::size_t(layers), 0)
    , m_keys(std::size_t(layers))
    , m_values(std::size_t(layers))
{ }

void KVCache::append(
    std::int64_t layer, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t tokens)
{
    auto& keys = m_keys[std::size_t(layer)];
    auto& values = m_values[std::size_t(layer)];
    for (std::int64_t t = 0; t < tokens; ++t) {
        keys.insert(keys.end(), k + t * ldk, k + t * ldk + m_rowStride);
        values.insert(values.end(), v + t * ldv, v + t * ldv + m_rowStride);
    }
    m_lengths[std::size_t(layer)] += tokens;
}

namespace {

// Maps the whole pages of [begin, end) in one call: taking them one fault at a time as the cache
// grows costs far more on some virtual machines. Only a hint; nothing is written.
void prefault(float* begin, float* end)
{
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

} // namespace

void KVCache::reserve(std::int64_t tokens)
{
    const std::size_t values = std::size_t(std::max<std::int64_t>(tokens, 0) * m_rowStride);
    for (std::size_t l = 0; l < m_lengths.size(); ++l) {
        for (std::vector<float>* storage : {&m_keys[l], &m_values[l]}) {
            storage->reserve(values);
            prefault(storage->data() + storage->size(), storage->data() + storage->capacity());
        }
    }
}

void KVCache::truncate(std::int64_t tokens)
{
    for (std::size_t l = 0; l < m_lengths.size(); ++l) {
        m_lengths[l] = std::min(m_lengths[l], tokens);
        m_keys[l].resize(std::size_t(m_lengths[l] * m_rowStride));
        m_values[l].resize(std::size_t(m_lengths[l] * m_rowStride));
    }
}

void KVCache::clear()
{
    for (std::size_t l = 0; l < m_lengths.size(); ++l) {
        m_lengths[l] = 0;
        std::vector<float>().swap(m_keys[l]);
        std::vector<float>().swap(m_values[l]);
    }
}

std::size_t KVCache::bytes() const
{
    std::size_t total = 0;
    for (std::size_t l = 0; l < m_lengths.size(); ++l)
        total += (m_keys[l].capacity() + m_values[l].capacity()) * sizeof(float);
    return total;
}

} // namespace vr
