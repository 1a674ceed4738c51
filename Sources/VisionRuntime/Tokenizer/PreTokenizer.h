#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The pre-tokenizer steps of a tokenizer.json that byte-level BPE models use: Split by a
// regular expression (PCRE2 with Unicode properties) and ByteLevel. Pieces are byte ranges of
// the text; the byte-to-alphabet mapping itself is left to the BPE model.
class PreTokenizer
{
public:
    enum class SplitBehavior { Isolated, Removed, MergedWithPrevious, MergedWithNext };

    PreTokenizer();
    ~PreTokenizer();
    PreTokenizer(PreTokenizer&&) noexcept;
    PreTokenizer& operator=(PreTokenizer&&) noexcept;

    // Throws TokenizerError when the pattern does not compile.
    void addSplit(std::string_view pattern, bool isRegex, SplitBehavior behavior);
    void addByteLevel(bool addPrefixSpace, bool useRegex);

    // Splits valid UTF-8 text into pieces.
    std::vector<std::string> split(std::string_view text) const;

private:
    struct Step;
    std::vector<std::unique_ptr<Step>> m_steps;
};

} // namespace vr
