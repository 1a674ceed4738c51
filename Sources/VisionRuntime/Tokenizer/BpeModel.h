#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vr {

// The byte-level BPE model of a tokenizer.json: vocabulary and merge ranks over the GPT-2 byte
// alphabet, in which every byte is one printable character (a space is "Ġ", a newline "Ċ").
class BpeModel
{
public:
    using TokenId = std::int32_t;

    struct Merge
    {
        std::string left;
        std::string right;
    };

    // Throws TokenizerError when a merge names a token that is not in the vocabulary, or when the
    // vocabulary lacks a byte of the alphabet.
    BpeModel(std::unordered_map<std::string, TokenId> vocabulary, const std::vector<Merge>& merges, bool ignoreMerges);

    // Appends the ids of one pre-tokenized piece (raw bytes).
    void encodeWord(std::string_view bytes, std::vector<TokenId>& out) const;

    std::optional<TokenId> tokenToId(std::string_view token) const;
    const std::unordered_map<std::string, TokenId>& vocabulary() const { return m_vocabulary; }

    // The byte-alphabet character (one or two UTF-8 bytes) of each byte, and the reverse map.
    static const std::array<std::string, 256>& byteAlphabet();
    // The bytes a token stands for: each alphabet character back to its byte; a token with a
    // character outside the alphabet stands for its own UTF-8 text.
    static std::string tokenBytes(std::string_view token);

private:
    struct MergeResult
    {
        std::int32_t rank;
        TokenId id;
    };
    static std::uint64_t pairKey(TokenId left, TokenId right)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }

    std::unordered_map<std::string, TokenId> m_vocabulary;
    // Merge ranks by pair, in an open-addressing table: lookups are the inner loop of encoding.
    struct MergeSlot
    {
        std::uint64_t key;
        MergeResult result;
    };
    static constexpr std::uint64_t kEmptySlot = ~std::uint64_t {0};
    std::size_t slotOf(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    const MergeResult* findMerge(TokenId left, TokenId right) const;

    std::vector<MergeSlot> m_mergeSlots;
    unsigned m_shift = 63;
    std::array<TokenId, 256> m_byteIds {};
    bool m_ignoreMerges = false;
};

} // namespace vr
