#pragma once

#include <QString>

#include <optional>
#include <stop_token>

// Digests of model files of several gigabytes. Blocking: run them off the main thread.
namespace ModelFileDigest {

// Bytes read and hashed at a time, so a large file never sits in memory.
inline constexpr qsizetype chunkSize = 1 << 20;

enum class Kind {
    // SHA-256 of the content: what a bundled manifest lists, and the hub for large files.
    sha256,
    // The git blob id, SHA-1 of "blob " + decimal size + NUL + content: the hub's only digest of
    // a small file.
    gitBlobSHA1,
};

// The file's digest of `kind` in lower-case hexadecimal, or nothing when `stop` was requested
// before one of its chunks. Throws FileError when the file cannot be opened or read.
std::optional<QString> digest(const QString& path, Kind kind, std::stop_token stop = {});

inline std::optional<QString> sha256(const QString& path, std::stop_token stop = {})
{
    return digest(path, Kind::sha256, std::move(stop));
}

// Lowers the calling thread's scheduling priority, as background work should run.
void lowerCurrentThreadPriority();

} // namespace ModelFileDigest
