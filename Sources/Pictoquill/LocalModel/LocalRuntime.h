#pragma once

#include "QwenEngine.h"

// The project's own vision-language runtime (Qwen3-VL on the CPU) behind the engine's seam.
class LocalRuntime
{
public:
    struct Options
    {
        unsigned threads = 0; // 0: one per available core
    };

    // Loads through a fresh LocalTokenizerLoader each time; replies run on the calling thread
    // with the model's own thread pool. A stop request ends a reply with CancellationError.
    static QwenEngine::Runtime standard();
    static QwenEngine::Runtime standard(Options options);
};
