#pragma once

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

// JSON from outside the program, parsed only when its arrays and objects nest no deeper than
// `maximumDepth`: a pass that counts depth without building anything comes first, so that an
// answer of a few megabytes of brackets never becomes a tree of millions of values. Anything
// that is not such JSON parses as discarded.
inline nlohmann::json parseBoundedJson(const QByteArray& text, int maximumDepth)
{
    struct DepthCounter
    {
        int depth = 0;
        int maximum = 0;

        bool open() { return ++depth <= maximum; }
        bool close()
        {
            --depth;
            return true;
        }
        bool null() { return true; }
        bool boolean(bool) { return true; }
        bool number_integer(nlohmann::json::number_integer_t) { return true; }
        bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
        bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
        bool string(std::string&) { return true; }
        bool binary(nlohmann::json::binary_t&) { return true; }
        bool start_object(std::size_t) { return open(); }
        bool key(std::string&) { return true; }
        bool end_object() { return close(); }
        bool start_array(std::size_t) { return open(); }
        bool end_array() { return close(); }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
    } counter {0, maximumDepth};

    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json, true))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}
