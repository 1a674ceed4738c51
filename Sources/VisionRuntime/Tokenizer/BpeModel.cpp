/*
 * Turns raw bytes into token ids by byte-level BPE. The constructor checks that the vocabulary has
 * every byte's alphabet character, and that both sides of every merge and their join are in it. It
 * then stores merge ranks in an open-addressing table keyed by the pair of ids. encodeWord starts
 * from one byte id per byte and keeps applying the lowest-ranked merge among adjacent pairs, with
 * the symbols in a linked list and the candidate pairs in a min-heap. byteAlphabet and tokenBytes
 * map between bytes and their alphabet characters, and both are built from one table.
 */
#include "Tokenizer/BpeModel.h"

#include "Tokenizer/TokenizerError.h"
#include "Tokenizer/Utf8.h"

#include <algorithm>
#include <queue>

namespace vr {

namespace {

// GPT-2's table: printable Latin-1 bytes stand for themselves, the other 68 bytes take the
// code points from U+0100 on, in byte order.
std::array<char32_t, 256> makeByteCodePoints()
{
    // Printable bytes are '!'…'~', 0xA1…0xAC and 0xAE…0xFF, 188 in all. The rest are numbered from
    // U+0100 in byte order. Bytes 0x00…0x20 are the first 33 of them, so newline 0x0A gets U+010A
    // and space 0x20 gets U+0120.
    std::array<char32_t, 256> table {};
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        table[static_cast<std::size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
    }
    return table;
}

// The inverse of makeByteCodePoints, from code point back to byte. It is built on first use; the
// static's initialisation runs once even under concurrent first calls.
const std::unordered_map<char32_t, unsigned char>& codePointBytes()
{
    static const auto map = [] {
        std::unordered_map<char32_t, unsigned char> m;
        const auto table = makeByteCodePoints();
        for (int b = 0; b < 256; ++b)
            m[table[static_cast<std::size_t>(b)]] = static_cast<unsigned char>(b);
        return m;
    }();
    return map;
}

std::string inQuotes(std::string_view token)
{
    return "“" + std::string(token) + "”";
}

} // namespace

// Each byte's character as UTF-8. Code points below 0x80 take one byte and the rest (up to U+0143)
// take two, so the strings are one or two bytes long.
const std::array<std::string, 256>& BpeModel::byteAlphabet()
{
    static const auto alphabet = [] {
        std::array<std::string, 256> out;
        const auto table = makeByteCodePoints();
        for (std::size_t b = 0; b < 256; ++b)
            utf8::append(out[b], table[b]);
        return out;
    }();
    return alphabet;
}

// All or nothing: if one character is outside the alphabet, the whole token is returned as its own
// text, not a mix of decoded and raw parts.
std::string BpeModel::tokenBytes(std::string_view token)
{
    const auto& reverse = codePointBytes();
    std::string bytes;
    bytes.reserve(token.size());
    std::size_t pos = 0;
    while (pos < token.size()) {
        const auto found = reverse.find(utf8::next(token, pos));
        if (found == reverse.end())
            return std::string(token);
        bytes.push_back(static_cast<char>(found->second));
    }
    return bytes;
}

BpeModel::BpeModel(
    std::unordered_map<std::string, TokenId> vocabulary, const std::vector<Merge>& merges, bool ignoreMerges)
    : m_vocabulary(std::move(vocabulary))
    , m_ignoreMerges(ignoreMerges)
{
    // The byte ids are gathered first because encodeWord reads m_byteIds for every input byte, so
    // a byte missing from the vocabulary must fail here.
    const auto& alphabet = byteAlphabet();
    for (std::size_t b = 0; b < 256; ++b) {
        const auto found = m_vocabulary.find(alphabet[b]);
        if (found == m_vocabulary.end())
            throw TokenizerError("The model’s tokenizer can’t be loaded: its vocabulary lacks the byte token "
                + inQuotes(alphabet[b]) + ".");
        m_byteIds[b] = found->second;
    }
    // The table gets the smallest power of two at or above twice the merge count, and at least 16
    // slots. For 50,000 merges that is 2^17 = 131,072 slots, and m_shift = 47 keeps the top 17
    // bits of the multiplicative hash. The load stays at or below one half, so a probe always
    // reaches an empty slot.
    unsigned bits = 4;
    while ((std::size_t {1} << bits) < 2 * merges.size())
        ++bits;
    m_shift = 64 - bits;
    m_mergeSlots.assign(std::size_t {1} << bits, MergeSlot {kEmptySlot, {}});
    const std::size_t mask = m_mergeSlots.size() - 1;
    std::string joined;
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const Merge& merge = merges[rank];
        const auto left = m_vocabulary.find(merge.left);
        const auto right = m_vocabulary.find(merge.right);
        if (left == m_vocabulary.end() || right == m_vocabulary.end())
            throw TokenizerError("The model’s tokenizer can’t be loaded: a merge names the token "
                + inQuotes(left == m_vocabulary.end() ? merge.left : merge.right)
                + ", which is not in its vocabulary.");
        joined.assign(merge.left).append(merge.right);
        const auto result = m_vocabulary.find(joined);
        if (result == m_vocabulary.end())
            throw TokenizerError("The model’s tokenizer can’t be loaded: the merge of " + inQuotes(merge.left) + " and "
                + inQuotes(merge.right) + " makes a token that is not in its vocabulary.");
        // The first occurrence of a pair keeps its rank, as in the reference implementation.
        const std::uint64_t key = pairKey(left->second, right->second);
        // Linear probing: move to the next slot (wrapping with the mask) until the key or an empty
        // slot is found.
        std::size_t slot = slotOf(key);
        while (m_mergeSlots[slot].key != kEmptySlot && m_mergeSlots[slot].key != key)
            slot = (slot + 1) & mask;
        if (m_mergeSlots[slot].key == kEmptySlot)
            m_mergeSlots[slot] = {key, {static_cast<std::int32_t>(rank), result->second}};
    }
}

// Probes in the same order as the constructor. Reaching an empty slot means the pair was never
// inserted, so it has no merge.
const BpeModel::MergeResult* BpeModel::findMerge(TokenId left, TokenId right) const
{
    const std::uint64_t key = pairKey(left, right);
    const std::size_t mask = m_mergeSlots.size() - 1;
    for (std::size_t slot = slotOf(key);; slot = (slot + 1) & mask) {
        const MergeSlot& entry = m_mergeSlots[slot];
        if (entry.key == key)
            return &entry.result;
        if (entry.key == kEmptySlot)
            return nullptr;
    }
}

std::optional<BpeModel::TokenId> BpeModel::tokenToId(std::string_view token) const
{
    const auto found = m_vocabulary.find(std::string(token));
    if (found == m_vocabulary.end())
        return std::nullopt;
    return found->second;
}

// The word is a doubly linked list of symbols, one per byte. Whenever a merge applies, the left
// symbol takes the merged id and the right one is unlinked. Candidates are popped lowest rank
// first; equal ranks go to the leftmost pair.
void BpeModel::encodeWord(std::string_view bytes, std::vector<TokenId>& out) const
{
    if (bytes.empty())
        return;
    // One byte cannot merge, so its byte id is the whole answer.
    if (bytes.size() == 1) {
        out.push_back(m_byteIds[static_cast<unsigned char>(bytes[0])]);
        return;
    }
    // With m_ignoreMerges set, a word whose whole byte-alphabet spelling is a vocabulary token is
    // emitted as that one id, before any merging.
    if (m_ignoreMerges) {
        std::string mapped;
        for (const char c : bytes)
            mapped += byteAlphabet()[static_cast<unsigned char>(c)];
        if (const auto found = m_vocabulary.find(mapped); found != m_vocabulary.end()) {
            out.push_back(found->second);
            return;
        }
    }

    struct Symbol
    {
        TokenId id;
        std::int32_t previous;
        std::int32_t next;
    };
    // Ordered for std::greater, so the heap's top has the smallest rank and then the smallest left
    // index. leftId and rightId record the pair as it was when queued, so later merges can be
    // detected.
    struct Candidate
    {
        std::int32_t rank;
        std::int32_t left;
        TokenId leftId;
        TokenId rightId;
        TokenId merged;
        bool operator>(const Candidate& other) const
        {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };

    const auto n = static_cast<std::int32_t>(bytes.size());
    std::vector<Symbol> symbols(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        symbols[static_cast<std::size_t>(i)] = {
            m_byteIds[static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)])], i - 1, i + 1 < n ? i + 1 : -1};

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Queues the pair that starts at `left`, if a right neighbour exists and the two ids have a
    // merge.
    const auto consider = [&](std::int32_t left) {
        if (left < 0)
            return;
        const Symbol& a = symbols[static_cast<std::size_t>(left)];
        if (a.next < 0)
            return;
        const Symbol& b = symbols[static_cast<std::size_t>(a.next)];
        if (const MergeResult* merge = findMerge(a.id, b.id))
            queue.push({merge->rank, left, a.id, b.id, merge->id});
    };
    for (std::int32_t i = 0; i + 1 < n; ++i)
        consider(i);

    // Example with merges (a,b) at rank 0 and (ab,c) at rank 1 on "abc". Popping (0: a,b) makes
    // symbol 0 "ab" and links it to symbol 2. consider(0) then queues (ab,c), which is popped next
    // and gives the single id "abc".
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[static_cast<std::size_t>(top.left)];
        // A candidate is stale when either side has merged since it was queued.
        if (left.id != top.leftId || left.next < 0)
            continue;
        Symbol& right = symbols[static_cast<std::size_t>(left.next)];
        if (right.id != top.rightId)
            continue;
        // The left symbol absorbs the right, and the next symbol's back link is repointed.
        // Clearing the right symbol's id keeps any queued candidate that starts there from passing
        // the stale check.
        left.id = top.merged;
        left.next = right.next;
        if (right.next >= 0)
            symbols[static_cast<std::size_t>(right.next)].previous = top.left;
        right.id = -1;
        right.next = -1;
        // Only the two pairs that touch the new symbol can be new, namely its left neighbour with
        // it and it with its new right neighbour.
        consider(left.previous);
        consider(top.left);
    }
    // Symbol 0 is never the right side of a merge, so it always heads the list, and the walk from
    // index 0 yields the surviving ids in order.
    for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
        out.push_back(symbols[static_cast<std::size_t>(i)].id);
}

} // namespace vr
