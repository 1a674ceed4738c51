// Verification throughput of a model file, as a ratio of OpenSSL's own in-memory SHA-256 speed
// measured in the same run: the file (2 GiB, page-cached) is hashed exactly as a download
// verifies it, the reference hashes a 1 MiB buffer over and over, like
// `openssl speed -evp sha256 -bytes 1048576`. Rates are per CPU second of the process (reads
// from the page cache count), so other load on the machine does not skew the ratio. Goal: at
// least 0.9.
//
// Usage: BenchmarkModelVerification [--size-mib=N] [--folder=PATH] [Google Benchmark flags]

#include "ModelFileDigest.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

qint64 g_fileBytes = qint64(2048) << 20;
QString g_filePath;

void inMemorySha256(benchmark::State& state)
{
    const QByteArray buffer(ModelFileDigest::chunkSize, 'm');
    const qint64 chunks = g_fileBytes / buffer.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        for (qint64 i = 0; i < chunks; ++i)
            EVP_DigestUpdate(context, buffer.constData(), std::size_t(buffer.size()));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(state.iterations() * chunks * buffer.size());
}

void verifyFile(benchmark::State& state)
{
    for (auto _ : state) {
        const auto digest = ModelFileDigest::sha256(g_filePath);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * g_fileBytes);
}

// Keeps each benchmark's best rate over its repetitions (the least disturbed by other work on the
// machine), so the ratio can be printed after the console report.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end() && run.run_type == Run::RT_Iteration) {
                double& best = rates[run.run_name.function_name];
                best = std::max(best, found->second.value);
            }
        }
    }
    std::map<std::string, double> rates;
};

bool writeFile(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(ModelFileDigest::chunkSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < chunk.size(); ++i)
        chunk[i] = char((i * 131 + 7) & 0xff);
    for (qint64 written = 0; written < bytes; written += chunk.size()) {
        chunk[0] = char(written >> 20); // no two chunks alike
        if (file.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString folder;
    std::vector<char*> rest {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size-mib=", 11) == 0)
            g_fileBytes = qint64(std::atoll(argv[i] + 11)) << 20;
        else if (std::strncmp(argv[i], "--folder=", 9) == 0)
            folder = QString::fromLocal8Bit(argv[i] + 9);
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    QTemporaryDir temporary(folder.isEmpty() ? QDir::tempPath() + QStringLiteral("/model-verification-XXXXXX")
                                             : folder + QStringLiteral("/model-verification-XXXXXX"));
    g_filePath = temporary.filePath(QStringLiteral("model.safetensors"));
    std::printf("file: %s, %lld MiB\n", qPrintable(g_filePath), static_cast<long long>(g_fileBytes >> 20));
    if (!temporary.isValid() || !writeFile(g_filePath, g_fileBytes)) {
        std::fprintf(stderr, "could not write the test file\n");
        return 1;
    }
    // Page-cached, as a file that was just downloaded is.
    ModelFileDigest::sha256(g_filePath);

    benchmark::RegisterBenchmark("InMemorySha256", inMemorySha256)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5);
    benchmark::RegisterBenchmark("VerifyFile", verifyFile)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double reference = reporter.rates["InMemorySha256"];
    const double verification = reporter.rates["VerifyFile"];
    if (reference > 0) {
        std::printf("best of 5, per CPU second: in-memory SHA-256 %.3f GB/s, file verification %.3f GB/s, "
                    "ratio %.3f (goal >= 0.9)\n",
            reference / 1e9, verification / 1e9, verification / reference);
    }
    benchmark::Shutdown();
    return 0;
}
