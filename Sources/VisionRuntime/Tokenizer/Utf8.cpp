/*
 * Converts between UTF-8 bytes and code points for the tokenizer. decodeLossy walks the input with
 * validSequence, copying each well-formed sequence and writing U+FFFD once per maximal invalid
 * subpart. next, append and length assume the text is already valid and do no checking of their
 * own.
 */
#include "Tokenizer/Utf8.h"

namespace vr::utf8 {

namespace {

// U+FFFD encoded as three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `pos`, or 0 with `consumed` set to the maximal
// invalid subpart (at least one byte).
std::size_t validSequence(std::string_view s, std::size_t pos, std::size_t& consumed)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(pos);
    consumed = 1;
    if (lead < 0x80)
        return 1;
    // need counts the continuation bytes; low and high bound only the first one, where overlong
    // forms, surrogates and values above U+10FFFF show, so ED A0 fails because high drops to 0x9F.
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
        // alone.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input is one invalid subpart: E2 82 at the end gives
        // consumed 2 and a single U+FFFD.
        if (pos + k >= s.size())
            return 0;
        const unsigned char c = at(pos + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi)
            return 0;
        // Each accepted continuation joins the subpart, so a later failure replaces the lead and
        // those bytes together, while the breaking byte starts the next scan.
        consumed = k + 1;
    }
    return need + 1;
}

} // namespace

std::string decodeLossy(std::string_view bytes)
{
    std::string out;
    // Each invalid byte becomes three output bytes, so the string may still grow past this.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t valid = validSequence(bytes, pos, consumed);
        if (valid) {
            out.append(bytes.substr(pos, valid));
            pos += valid;
        } else {
            out.append(kReplacement);
            pos += consumed;
        }
    }
    return out;
}

bool isAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

char32_t next(std::string_view text, std::size_t& pos)
{
    const auto at
        = [&](std::size_t i) -> char32_t { return i < text.size() ? static_cast<unsigned char>(text[i]) & 0x3F : 0; };
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        pos += 1;
        return lead;
    }
    if (lead < 0xE0) {
        const char32_t c = (char32_t(lead & 0x1F) << 6) | at(pos + 1);
        pos += 2;
        return c;
    }
    if (lead < 0xF0) {
        const char32_t c = (char32_t(lead & 0x0F) << 12) | (at(pos + 1) << 6) | at(pos + 2);
        pos += 3;
        return c;
    }
    const char32_t c = (char32_t(lead & 0x07) << 18) | (at(pos + 1) << 12) | (at(pos + 2) << 6) | at(pos + 3);
    pos += 4;
    return c;
}

void append(std::string& out, char32_t c)
{
    // Picks the form by range: U+20AC is below 0x10000 and gives E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t length(std::string_view text)
{
    std::size_t count = 0;
    // Counts each byte not of the form 10xxxxxx, one per code point in valid UTF-8.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

} // namespace vr::utf8
