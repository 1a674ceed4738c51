/*
 * Computes SHA-256 or git-blob SHA-1 digests of model files by streaming them through OpenSSL's
 * EVP interface in chunkSize pieces. A stop token is checked between chunks, so a long hash can be
 * abandoned. Two small RAII holders close the file descriptor and free the digest context on every
 * exit path, including exceptions. A separate helper raises the calling thread's nice value so
 * hashing yields to other work.
 */
#include "ModelFileDigest.h"

#include "PictoquillError.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileDescriptor
{
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct DigestContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::optional<QString> ModelFileDigest::digest(const QString& path, Kind kind, std::stop_token stop)
{
    FileDescriptor file;
    file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        throw FileError(errno, path);
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    // Any kind other than sha256 uses SHA-1; the git blob kind differs only by the header hashed
    // before the content. A failed allocation or init is reported as ENOMEM.
    if (!context || EVP_DigestInit_ex(context.get(), kind == Kind::sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
        throw FileError(ENOMEM, path);
    if (kind == Kind::gitBlobSHA1) {
        // The header carries the length of what is hashed, so it is the open file's own.
        struct stat status;
        if (::fstat(file.fd, &status) != 0)
            throw FileError(errno, path);
        // For a 5-byte file the header is "blob 5" followed by a NUL, 7 bytes in all. Adding '\0'
        // to the std::string stores the NUL as a real character that header.size() counts.
        const std::string header = "blob " + std::to_string(status.st_size) + '\0';
        EVP_DigestUpdate(context.get(), header.data(), header.size());
    }

    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (;;) {
        // EINTR retries the read. A short read is fine, because only the count actually read is
        // hashed.
        const ssize_t count = ::read(file.fd, buffer.get(), chunkSize);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(errno, path);
        }
        if (count == 0)
            break;
        // Checked only after a read that returned data. A stop request therefore costs at most one
        // chunk of work, and an empty file is digested even when a stop was requested.
        if (stop.stop_requested())
            return std::nullopt;
        EVP_DigestUpdate(context.get(), buffer.get(), std::size_t(count));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw FileError(EIO, path);
    // toHex gives two lower-case characters per byte: 64 for SHA-256's 32 bytes, 40 for SHA-1's
    // 20.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

void ModelFileDigest::lowerCurrentThreadPriority()
{
    // Linux applies nice values per thread; raising ours needs no privilege.
    const pid_t thread = ::gettid();
    // errno is cleared first because getpriority can legitimately return -1; only errno tells a
    // failure apart. A thread already at nice 10 or higher is left alone.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, id_t(thread));
    if (errno == 0 && current < 10)
        ::setpriority(PRIO_PROCESS, id_t(thread), 10);
}
