/*
 * Reads a whole NumPy .npy file into an NpyArray. It checks the magic bytes, takes the header
 * length according to the format's major version, and pulls the dtype and shape out of the header
 * text. It then copies the data that follows the header. Little-endian float32 goes into floats,
 * while int64 and int32 go into integers, with int32 widened. A file that cannot be opened, a bad
 * magic, Fortran order, data shorter than the shape needs, or any other dtype each raises
 * std::runtime_error.
 */
#include "Npy.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

NpyArray readNpy(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::runtime_error("cannot open " + path.string());
    std::stringstream buffer;
    buffer << stream.rdbuf();
    const std::string bytes = buffer.str();
    // Ten bytes is the smallest version-1 preamble: six of magic, two of version, two of header
    // length.
    if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
        throw std::runtime_error("not a .npy file: " + path.string());
    const int major = static_cast<unsigned char>(bytes[6]);
    std::size_t headerLength = 0;
    std::size_t offset = 0;
    // Version 1 stores the header length in two little-endian bytes, so bytes 0x76, 0x00 give 118,
    // and the header starts at offset 10. Every other major version is read as a four-byte length
    // copied in host byte order, with the header at offset 12.
    if (major == 1) {
        headerLength = std::size_t(static_cast<unsigned char>(bytes[8]))
            | std::size_t(static_cast<unsigned char>(bytes[9])) << 8;
        offset = 10;
    } else {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + 8, 4);
        headerLength = length;
        offset = 12;
    }
    const std::string header = bytes.substr(offset, headerLength);
    NpyArray array;
    const auto descr = header.find("'descr': '");
    // Takes the three characters after "'descr': '", which is ten characters long, so a header
    // with '<f4' yields "<f4".
    array.dtype = header.substr(descr + 10, 3);
    if (header.find("'fortran_order': True") != std::string::npos)
        throw std::runtime_error("Fortran order in " + path.string());
    // The shape is the text between the first parentheses after the 'shape' key. Items are split
    // on commas, and blank items are skipped, so "(3,)" gives one dimension. "()" gives none and
    // leaves the count at 1.
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    std::stringstream shape(header.substr(open + 1, close - open - 1));
    std::string item;
    std::int64_t count = 1;
    while (std::getline(shape, item, ',')) {
        if (item.find_first_not_of(' ') == std::string::npos)
            continue;
        array.shape.push_back(std::stoll(item));
        // The element count is the product of the dimensions; shape (2, 3) gives 6, which for <f4
        // needs 24 data bytes.
        count *= array.shape.back();
    }
    // The data begins right after the header, whose stated length includes its padding.
    const char* data = bytes.data() + offset + headerLength;
    const std::size_t available = bytes.size() - offset - headerLength;
    if (array.dtype == "<f4") {
        if (available < std::size_t(count) * 4)
            throw std::runtime_error("short .npy " + path.string());
        array.floats.resize(std::size_t(count));
        std::memcpy(array.floats.data(), data, std::size_t(count) * 4);
    } else if (array.dtype == "<i8") {
        if (available < std::size_t(count) * 8)
            throw std::runtime_error("short .npy " + path.string());
        array.integers.resize(std::size_t(count));
        std::memcpy(array.integers.data(), data, std::size_t(count) * 8);
    } else if (array.dtype == "<i4") {
        if (available < std::size_t(count) * 4)
            throw std::runtime_error("short .npy " + path.string());
        // int32 values are copied into a temporary of their own width, then widened to int64 on
        // assignment.
        std::vector<std::int32_t> values(static_cast<std::size_t>(count));
        std::memcpy(values.data(), data, std::size_t(count) * 4);
        array.integers.assign(values.begin(), values.end());
    } else {
        throw std::runtime_error("unsupported dtype " + array.dtype + " in " + path.string());
    }
    return array;
}
