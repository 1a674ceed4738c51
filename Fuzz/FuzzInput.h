#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The fuzzers that read several files take them from one input, separated by NUL bytes, which no
// JSON or template text holds. The last part takes the rest of the input, NUL bytes included;
// missing parts are empty.
inline std::vector<std::string_view> fuzzInputParts(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos)
            break;
        parts.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    parts.push_back(rest);
    parts.resize(count);
    return parts;
}
