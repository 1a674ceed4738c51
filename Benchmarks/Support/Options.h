#pragma once

// The command line the kernel benchmarks share: [--quick] [threads…].

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct KernelOptions
{
    bool quick = false;
    std::vector<unsigned> threadCounts;
};

// The options of argv; the thread counts are `defaults` when none are given.
inline KernelOptions parseKernelOptions(int argc, char** argv, std::vector<unsigned> defaults)
{
    KernelOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            options.quick = true;
        else
            options.threadCounts.push_back(unsigned(std::stoul(argv[i])));
    }
    if (options.threadCounts.empty())
        options.threadCounts = std::move(defaults);
    return options;
}

} // namespace bench
