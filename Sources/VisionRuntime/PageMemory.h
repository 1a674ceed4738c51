#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace vr {

// Anonymous memory for large arrays (activation buffers, the KV cache), straight from the system:
// whole 2 MiB blocks, aligned to them, with transparent huge pages asked for and every page
// mapped in one call when the memory is taken. A fresh 4 KiB page taken on first touch costs
// several microseconds on some virtual machines, and a prompt's KV cache alone is tens of
// thousands of them. Contents start zeroed.
inline constexpr std::size_t kPageBlockBytes = std::size_t(2) << 20;

// `bytes` rounded up to whole blocks: what an allocation of that size really holds.
std::size_t pageRoundUp(std::size_t bytes);

// At least `bytes` (pageRoundUp(bytes)), or std::bad_alloc.
std::byte* allocatePages(std::size_t bytes);
// `bytes` as given to allocatePages (or reallocatePages).
void freePages(std::byte* data, std::size_t bytes) noexcept;
// Grows or shrinks an allocation, keeping the contents up to the smaller size: the pages move to
// the new place, they are not copied. std::bad_alloc leaves the old allocation as it was.
std::byte* reallocatePages(std::byte* data, std::size_t oldBytes, std::size_t newBytes);

// For std::vector of large arrays that outlive a call (an image's features): from allocatePages
// from kPageArrayBytes on, so that filling one takes its pages a block at a time rather than
// 4 KiB at a time; from the heap below that.
inline constexpr std::size_t kPageArrayBytes = kPageBlockBytes / 2;

template<typename T> struct PageAllocator
{
    using value_type = T;

    PageAllocator() = default;
    template<typename U> PageAllocator(const PageAllocator<U>&) noexcept { }

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kPageArrayBytes)
            return reinterpret_cast<T*>(allocatePages(bytes));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* data, std::size_t n) noexcept
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kPageArrayBytes)
            freePages(reinterpret_cast<std::byte*>(data), bytes);
        else
            ::operator delete(data);
    }
    template<typename U> bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

template<typename T> using PageVector = std::vector<T, PageAllocator<T>>;

// Maps every page of [begin, begin + bytes) of a read-only mapping at once, reading in those the
// system has not cached, for data read a little at a time and at random: a first read of a page
// otherwise costs a fault, and on some virtual machines about 100 µs even without one. Costs about
// 2 µs a page where those are slow. A hint: nothing breaks where the system does not take it.
void mapPagesNow(const void* begin, std::size_t bytes);

} // namespace vr
