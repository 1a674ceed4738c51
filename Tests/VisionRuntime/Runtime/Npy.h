#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A NumPy .npy array (little-endian float32, int64 or int32, C order), read whole.
struct NpyArray
{
    std::string dtype; // "<f4", "<i8", "<i4"
    std::vector<std::int64_t> shape;
    std::vector<float> floats; // for <f4
    std::vector<std::int64_t> integers; // for <i8 and <i4
};

NpyArray readNpy(const std::filesystem::path& path);
