/*
 * Maps safetensors files read-only and checks their headers before any tensor view into a mapping
 * is handed out, then gathers one file or every shard of an index into a single name map.
 * SafeTensorsFile::open reads the 8-byte length, parses the JSON header, checks each tensor entry
 * and the overlap of their byte ranges, and finally sorts the views by name for binary search.
 * ModelWeights::open opens each shard once, confirms every indexed tensor is in the shard it
 * names, and rejects names found in two files. Its map holds pointers into the files' view
 * vectors; the files are owned through unique_ptr, so moving ModelWeights leaves those pointers
 * valid.
 */
#include "SafeTensors.h"

#include "RuntimeError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vr {

namespace {

std::string inQuotes(std::string_view text)
{
    return "\u201c" + std::string(text) + "\u201d";
}

// Every header violation ends here; being noreturn, a failed check never falls through to code
// that would trust the bad value.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what)
{
    throw ModelFileError("The model file " + inQuotes(path.filename().string()) + " is damaged: " + what + ".");
}

[[noreturn]] void failTensor(const std::filesystem::path& path, std::string_view tensor, const std::string& what)
{
    fail(path, "tensor " + inQuotes(tensor) + " " + what);
}

// Closes the descriptor on every path out of open, including the throws; an established mmap
// mapping stays valid after its descriptor is closed.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Rejects negative numbers, floats and non-numbers by setting ok to false and returning 0. It
// never sets ok back to true, so several reads can share one flag, as the offset pair does.
std::uint64_t readU64(const nlohmann::json& value, bool& ok)
{
    if (!value.is_number_unsigned()) {
        // nlohmann stores small non-negative literals as unsigned; anything else is not an offset.
        ok = false;
        return 0;
    }
    return value.get<std::uint64_t>();
}

} // namespace

// The type check comes before the allocation, so an integer tensor throws without allocating its
// float copy.
std::vector<float> toFloatVector(const TensorView& tensor)
{
    if (tensor.dtype != DType::BF16 && tensor.dtype != DType::F16 && tensor.dtype != DType::F32)
        throw ModelFileError("The tensor " + inQuotes(tensor.name) + " has the type "
            + std::string(dtypeName(tensor.dtype)) + " where a floating-point type was expected.");
    std::vector<float> out(std::size_t(tensor.elementCount()));
    loadAsFloats(tensor.dtype, tensor.data, 0, tensor.elementCount(), out.data());
    return out;
}

std::unique_ptr<SafeTensorsFile> SafeTensorsFile::open(const std::filesystem::path& path)
{
    // O_CLOEXEC keeps the descriptor from being inherited by child processes.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw ModelFileError("The model file " + inQuotes(path.filename().string())
            + " couldn\u2019t be opened: " + std::strerror(errno) + ".");
    struct stat info
    {
    };
    // Rejects directories, devices and pipes, whose size cannot be mapped as a file.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        fail(path, "it is not a regular file");
    const auto fileSize = std::uint64_t(info.st_size);
    // The first 8 bytes hold the header length, so a shorter file cannot even be parsed.
    if (fileSize < 8)
        fail(path, "it is shorter than its 8-byte header length");

    // From here the unique_ptr owns the object, so a later throw runs the destructor, which unmaps
    // once m_mapping is set.
    std::unique_ptr<SafeTensorsFile> file(new SafeTensorsFile);
    file->m_path = path;
    void* mapping = ::mmap(nullptr, std::size_t(fileSize), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping == MAP_FAILED)
        throw ModelFileError("The model file " + inQuotes(path.filename().string())
            + " couldn\u2019t be mapped into memory: " + std::strerror(errno) + ".");
    // Pages the system reads in for this mapping then come in 2 MiB blocks where it can hold the
    // file so: reading a panel's 48 rows of weights touches a few lines of each page, and with
    // 4 KiB pages nearly every line missed the address cache (on a virtual machine the first
    // description after loading took a tenth longer, and packing panels four to fourteen times).
    ::madvise(mapping, std::size_t(fileSize), MADV_HUGEPAGE);
    file->m_mapping = mapping;
    file->m_mappingSize = std::size_t(fileSize);
    const auto* bytes = static_cast<const std::byte*>(mapping);

    // Assembles a little-endian length from byte 7 down to byte 0; bytes 10 00 00 00 00 00 00 00
    // give 16.
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | std::uint64_t(bytes[i]);
    // Checked before parsing, so an oversized length is refused without reading the header.
    if (headerLength > kMaxSafeTensorsHeaderBytes)
        fail(path,
            "its header length " + std::to_string(headerLength) + " exceeds the limit of "
                + std::to_string(kMaxSafeTensorsHeaderBytes) + " bytes");
    // fileSize is at least 8 here, so fileSize - 8 cannot wrap; a 100-byte file allows a header of
    // up to 92 bytes, which leaves an empty data section.
    if (headerLength > fileSize - 8)
        fail(path,
            "its header length " + std::to_string(headerLength) + " runs past the end of the file ("
                + std::to_string(fileSize) + " bytes)");

    nlohmann::json header;
    try {
        const auto* begin = reinterpret_cast<const char*>(bytes + 8);
        header = nlohmann::json::parse(begin, begin + headerLength);
    } catch (const nlohmann::json::exception& error) {
        fail(path, std::string("its header is not valid JSON (") + error.what() + ")");
    }
    if (!header.is_object())
        fail(path, "its header is not a JSON object");

    // data_offsets in the header count from this point, not from the start of the file.
    const std::byte* dataBegin = bytes + 8 + headerLength;
    const std::uint64_t dataSize = fileSize - 8 - headerLength;

    // Used only for the overlap check; name points into m_tensors.
    struct Range
    {
        std::uint64_t begin, end;
        const std::string* name;
    };
    std::vector<Range> ranges;
    for (const auto& [name, entry] : header.items()) {
        // The metadata entry is not a tensor: all its values must be text and are kept in
        // m_metadata.
        if (name == "__metadata__") {
            if (!entry.is_object())
                fail(path, "its metadata is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string())
                    fail(path, "its metadata value " + inQuotes(key) + " is not text");
                file->m_metadata[key] = value.get<std::string>();
            }
            continue;
        }
        if (!entry.is_object())
            failTensor(path, name, "is not described by an object");
        const auto dtypeField = entry.find("dtype");
        const auto shapeField = entry.find("shape");
        const auto offsetsField = entry.find("data_offsets");
        if (dtypeField == entry.end() || shapeField == entry.end() || offsetsField == entry.end())
            failTensor(path, name, "lacks its dtype, shape or data offsets");
        if (!dtypeField->is_string())
            failTensor(path, name, "has a dtype that is not text");
        const auto dtype = parseDType(dtypeField->get<std::string>());
        if (!dtype)
            failTensor(path, name, "has the unknown dtype " + inQuotes(dtypeField->get<std::string>()));
        if (!shapeField->is_array())
            failTensor(path, name, "has a shape that is not a list");
        TensorView view;
        view.name = name;
        view.dtype = *dtype;
        // Starts at 1, so shape [] is a scalar of one element; any zero extent gives zero
        // elements.
        std::uint64_t elements = 1;
        for (const auto& extentValue : *shapeField) {
            bool ok = true;
            const std::uint64_t extent = readU64(extentValue, ok);
            // Shapes are stored as int64, so larger extents cannot be represented.
            if (!ok || extent > std::uint64_t(INT64_MAX))
                failTensor(path, name, "has a shape entry that is not a non-negative integer");
            if (__builtin_mul_overflow(elements, extent, &elements))
                failTensor(path, name, "has a shape whose element count overflows");
            view.shape.push_back(std::int64_t(extent));
        }
        // elements is also capped at INT64_MAX so TensorView::elementCount, which multiplies in
        // int64, cannot overflow.
        std::uint64_t expectedBytes = 0;
        if (__builtin_mul_overflow(elements, std::uint64_t(dtypeSize(*dtype)), &expectedBytes)
            || elements > std::uint64_t(INT64_MAX))
            failTensor(path, name, "has a shape whose byte size overflows");
        if (!offsetsField->is_array() || offsetsField->size() != 2)
            failTensor(path, name, "has data offsets that are not a pair");
        bool ok = true;
        const std::uint64_t begin = readU64((*offsetsField)[0], ok);
        const std::uint64_t end = readU64((*offsetsField)[1], ok);
        if (!ok)
            failTensor(path, name, "has data offsets that are not non-negative integers");
        if (begin > end)
            failTensor(path, name, "has a data range that ends before it begins");
        // Together with begin <= end this keeps the whole range inside the mapping; with 64 data
        // bytes, offsets [60, 68] are rejected.
        if (end > dataSize)
            failTensor(path, name, "has data ending at byte " + std::to_string(end) + ", past the end of the file");
        // The range must be exactly the size the shape needs: with a 2-byte dtype, shape [3, 4]
        // needs 24 bytes, so [0, 20] fails.
        if (end - begin != expectedBytes)
            failTensor(path, name,
                "holds " + std::to_string(end - begin) + " bytes where its shape and dtype need "
                    + std::to_string(expectedBytes));
        view.data = dataBegin + begin;
        view.byteSize = std::size_t(expectedBytes);
        file->m_tensors.push_back(std::move(view));
    }

    // Ranges are built only after every push_back, so their name pointers are not invalidated by
    // the vector growing; they are used before the sort at the end moves the views.
    ranges.reserve(file->m_tensors.size());
    for (const TensorView& view : file->m_tensors) {
        const auto begin = std::uint64_t(view.data - dataBegin);
        ranges.push_back({begin, begin + view.byteSize, &view.name});
    }
    // Sorted by start, then end; each range is compared with the one just before it, so [0, 8)
    // followed by [4, 12) fails.
    std::sort(ranges.begin(), ranges.end(),
        [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        // Empty tensors own no bytes and overlap nothing.
        if (ranges[i].begin == ranges[i].end || ranges[i - 1].begin == ranges[i - 1].end)
            continue;
        if (ranges[i].begin < ranges[i - 1].end)
            failTensor(path, *ranges[i].name, "overlaps the data of tensor " + inQuotes(*ranges[i - 1].name));
    }
    // Name order lets find use lower_bound instead of a linear scan.
    std::sort(file->m_tensors.begin(), file->m_tensors.end(),
        [](const TensorView& a, const TensorView& b) { return a.name < b.name; });
    return file;
}

// A failed mmap throws before m_mapping is set, so only a real mapping is unmapped.
SafeTensorsFile::~SafeTensorsFile()
{
    if (m_mapping)
        ::munmap(m_mapping, m_mappingSize);
}

// lower_bound returns the first name not less than the key, so equality still has to be checked.
const TensorView* SafeTensorsFile::find(std::string_view name) const
{
    const auto it = std::lower_bound(m_tensors.begin(), m_tensors.end(), name,
        [](const TensorView& view, std::string_view key) { return view.name < key; });
    return it != m_tensors.end() && it->name == name ? &*it : nullptr;
}

ModelWeights ModelWeights::open(const std::filesystem::path& folder)
{
    ModelWeights weights;
    weights.m_folder = folder;
    const auto indexPath = folder / "model.safetensors.index.json";
    std::error_code error;
    // An error while checking for the index is treated as absence, falling back to the single
    // file.
    if (std::filesystem::exists(indexPath, error)) {
        std::ifstream stream(indexPath, std::ios::binary);
        if (!stream)
            throw ModelFileError(
                "The model file " + inQuotes(indexPath.filename().string()) + " couldn\u2019t be read.");
        std::stringstream text;
        text << stream.rdbuf();
        nlohmann::json index;
        try {
            index = nlohmann::json::parse(text.str());
        } catch (const nlohmann::json::exception& parseError) {
            fail(indexPath, std::string("it is not valid JSON (") + parseError.what() + ")");
        }
        if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
            fail(indexPath, "it has no weight map");
        // Maps each shard name to its position in m_files, so a shard named by many tensors is
        // opened once.
        std::map<std::string, std::size_t> fileIndex;
        std::vector<std::pair<std::string, std::string>> wanted;
        for (const auto& [name, shard] : index["weight_map"].items()) {
            if (!shard.is_string())
                failTensor(indexPath, name, "is assigned to a shard that is not a file name");
            const auto shardName = shard.get<std::string>();
            // The index is untrusted: a shard is a plain file name inside the folder.
            if (shardName.empty() || shardName == "." || shardName == ".." || shardName.find('/') != std::string::npos
                || shardName.find('\0') != std::string::npos)
                failTensor(indexPath, name,
                    "is assigned to the shard " + inQuotes(shardName) + ", which is not a plain file name");
            if (!fileIndex.contains(shardName)) {
                fileIndex.emplace(shardName, weights.m_files.size());
                weights.m_files.push_back(SafeTensorsFile::open(folder / shardName));
            }
            wanted.emplace_back(name, shardName);
        }
        // Runs after every shard is open, so each listed tensor is looked up in the shard the
        // index assigns it.
        for (const auto& [name, shardName] : wanted) {
            const SafeTensorsFile& shard = *weights.m_files[fileIndex.at(shardName)];
            const TensorView* view = shard.find(name);
            if (!view)
                failTensor(folder / shardName, name, "is listed in the index but missing from this file");
        }
    } else {
        weights.m_files.push_back(SafeTensorsFile::open(folder / "model.safetensors"));
    }
    // Every tensor of every file is registered, including any the index does not list; emplace
    // reports false for a name already present.
    for (const auto& file : weights.m_files) {
        for (const TensorView& view : file->tensors()) {
            if (!weights.m_byName.emplace(view.name, &view).second)
                failTensor(file->path(), view.name, "appears in more than one file");
        }
    }
    return weights;
}

const TensorView* ModelWeights::find(std::string_view name) const
{
    const auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

const TensorView& ModelWeights::get(std::string_view name) const
{
    const TensorView* view = find(name);
    if (!view)
        throw ModelFileError("The model has no tensor " + inQuotes(name) + ".");
    return *view;
}

// The message describes both sides as the dtype name followed by bracketed extents, such as [3,
// 4].
const TensorView& ModelWeights::get(std::string_view name, DType dtype, const std::vector<std::int64_t>& shape) const
{
    const TensorView& view = get(name);
    if (view.dtype != dtype || view.shape != shape) {
        auto describe = [](DType type, const std::vector<std::int64_t>& extents) {
            std::string text = std::string(dtypeName(type)) + " [";
            for (std::size_t i = 0; i < extents.size(); ++i)
                text += (i ? ", " : "") + std::to_string(extents[i]);
            return text + "]";
        };
        throw ModelFileError("The model tensor " + inQuotes(name) + " is " + describe(view.dtype, view.shape)
            + " where " + describe(dtype, shape) + " was expected.");
    }
    return view;
}

// Names come out in sorted order because m_byName is a std::map.
std::vector<std::string> ModelWeights::names() const
{
    std::vector<std::string> out;
    out.reserve(m_byName.size());
    for (const auto& [name, view] : m_byName)
        out.push_back(name);
    return out;
}

} // namespace vr
