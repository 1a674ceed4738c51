#pragma once

#include "Tensor.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The header of a safetensors file is untrusted: past this ceiling it is rejected unread.
inline constexpr std::uint64_t kMaxSafeTensorsHeaderBytes = 100ull * 1024 * 1024;

// One safetensors file, mapped read-only. Opening validates the whole header: its length, the
// JSON, every dtype and shape, that each tensor's byte range is its shape times its element size,
// lies inside the file and overlaps no other. Violations throw ModelFileError naming the file and
// tensor. Tensor views point into the mapping and stay valid while this object lives.
class SafeTensorsFile
{
public:
    static std::unique_ptr<SafeTensorsFile> open(const std::filesystem::path& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const std::vector<TensorView>& tensors() const { return m_tensors; }
    const TensorView* find(std::string_view name) const;
    const std::map<std::string, std::string>& metadata() const { return m_metadata; }

private:
    SafeTensorsFile() = default;

    std::filesystem::path m_path;
    void* m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
    std::vector<TensorView> m_tensors; // sorted by name
    std::map<std::string, std::string> m_metadata;
};

// The weights of a model folder: "model.safetensors.index.json" naming the shards, or else a
// single "model.safetensors". Every shard is opened and validated up front; a tensor named by the
// index must be in the shard it names, and no name may appear twice.
class ModelWeights
{
public:
    static ModelWeights open(const std::filesystem::path& folder);

    ModelWeights(ModelWeights&&) noexcept = default;
    ModelWeights& operator=(ModelWeights&&) noexcept = default;

    const TensorView* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Throws ModelFileError when the tensor is absent.
    const TensorView& get(std::string_view name) const;
    // Throws ModelFileError unless the tensor has this dtype and shape.
    const TensorView& get(std::string_view name, DType dtype, const std::vector<std::int64_t>& shape) const;
    std::vector<std::string> names() const;
    std::size_t tensorCount() const { return m_byName.size(); }
    const std::filesystem::path& folder() const { return m_folder; }

private:
    ModelWeights() = default;

    std::filesystem::path m_folder;
    std::vector<std::unique_ptr<SafeTensorsFile>> m_files;
    std::map<std::string, const TensorView*, std::less<>> m_byName;
};

} // namespace vr
