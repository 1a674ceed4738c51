#include "RuntimeError.h"
#include "SafeTensors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

volatile unsigned touched;

// The reader maps a file by path; one file in memory serves every run.
int memoryFile()
{
    static const int fd = [] {
        const int created = ::memfd_create("fuzz.safetensors", MFD_CLOEXEC);
        if (created < 0)
            std::abort();
        return created;
    }();
    return fd;
}

} // namespace

// Any file opens with tensors whose bytes lie inside it, or fails with a ModelFileError.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = memoryFile();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
        std::abort();
    try {
        const auto file = vr::SafeTensorsFile::open("/proc/self/fd/" + std::to_string(fd));
        for (const vr::TensorView& tensor : file->tensors()) {
            if (tensor.data < reinterpret_cast<const std::byte*>(8) || file->find(tensor.name) != &tensor)
                std::abort();
            // Touch every byte the view claims: a range outside the mapping faults.
            unsigned sum = 0;
            for (std::size_t i = 0; i < tensor.byteSize; ++i)
                sum += unsigned(tensor.data[i]);
            if (tensor.byteSize <= 4096)
                try {
                    const std::vector<float> values = vr::toFloatVector(tensor);
                    if (values.size() != std::size_t(tensor.elementCount()))
                        std::abort();
                } catch (const vr::ModelFileError&) { }
            touched = sum;
        }
    } catch (const vr::ModelFileError&) { }
    return 0;
}
