#pragma once

#include <QString>

#include <optional>
#include <stop_token>

// SHA-256 of model files of several gigabytes. Blocking: run it off the main thread.
namespace ModelFileDigest {

// Bytes read and hashed at a time, so a large file never sits in memory.
inline constexpr qsizetype chunkSize = 1 << 20;

// The file's SHA-256 as 64 lower-case hexadecimal digits, or nothing when `stop` was requested
// before one of its chunks. Throws FileError when the file cannot be opened or read.
std::optional<QString> sha256(const QString& path, std::stop_token stop = {});

// Lowers the calling thread's scheduling priority, as background work should run.
void lowerCurrentThreadPriority();

} // namespace ModelFileDigest
