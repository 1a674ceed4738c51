/*
 * Checks the safetensors reader and the weight loader that opens either a single file or an index
 * of shards. Helpers write synthetic files into a temporary folder: an 8-byte little-endian header
 * length, then the JSON header, then filler data bytes. errorOf opens a file and returns the
 * ModelFileError message, so each case can check that the message names both the file and the
 * fault. Loading the tiny fixture checks names, dtypes, shapes and sizes. Other tests cover
 * truncation, damaged headers, unaligned data and shard indexes.
 */
#include "RuntimeTestSupport.h"

#include "RuntimeError.h"
#include "SafeTensors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace vr;

namespace {

// Construction creates a uniquely named directory under the system temp path, and destruction
// removes it along with everything inside.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "runtime-test-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place. That is why pattern is a mutable string
        // and why m_path is read from it afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    // Binary mode writes the length bytes and data exactly as given.
    std::ofstream stream(path, std::ios::binary);
    stream.write(bytes.data(), std::streamsize(bytes.size()));
}

// A safetensors file with this header and `dataBytes` bytes of data; headerLength overrides the
// length field when given.
std::string safetensors(const std::string& header, std::size_t dataBytes, std::int64_t headerLength = -1)
{
    // A negative headerLength means the real header size. Any other value is written as is, so a
    // case can store a length that does not match the header.
    std::uint64_t length = headerLength < 0 ? header.size() : std::uint64_t(headerLength);
    std::string bytes(8, '\0');
    // Little-endian order: a 300-byte header is written as 0x2c, 0x01, then six zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
    bytes += header;
    // The data bytes are 0x01 filler. These tests rely only on their count.
    bytes += std::string(dataBytes, '\x01');
    return bytes;
}

std::string errorOf(const std::filesystem::path& path)
{
    try {
        SafeTensorsFile::open(path);
    } catch (const ModelFileError& error) {
        return error.what();
    }
    // An empty string means the file opened without error, so the callers' find checks fail and
    // print it.
    return "";
}

} // namespace

TEST(TestSafeTensors, testLoadsTinyFixture)
{
    SKIP_WITHOUT_FIXTURES();
    const ModelWeights weights = ModelWeights::open(runtime_test::tinyModel());
    EXPECT_EQ(weights.tensorCount(), 182u);
    const TensorView& embed = weights.get("language_model.model.embed_tokens.weight");
    EXPECT_EQ(embed.dtype, DType::U32);
    EXPECT_EQ(embed.shape, (std::vector<std::int64_t> {151936, 16}));
    const TensorView& scales = weights.get("language_model.model.embed_tokens.scales");
    EXPECT_EQ(scales.dtype, DType::BF16);
    EXPECT_EQ(scales.shape, (std::vector<std::int64_t> {151936, 2}));
    const TensorView& patch = weights.get("vision_tower.patch_embed.proj.weight");
    EXPECT_EQ(patch.shape, (std::vector<std::int64_t> {64, 2, 16, 16, 3}));
    // 64 · 2 · 16 · 16 · 3 = 98304 elements at two bytes each, which is 196608 bytes.
    EXPECT_EQ(patch.byteSize, std::size_t(64 * 2 * 16 * 16 * 3 * 2));
    // Passing a dtype and shape to get also checks them, and a mismatch throws ModelFileError.
    EXPECT_NO_THROW(weights.get("language_model.model.norm.weight", DType::BF16, {128}));
    EXPECT_THROW(weights.get("language_model.model.norm.weight", DType::BF16, {64}), ModelFileError);
    EXPECT_THROW(weights.get("no.such.tensor"), ModelFileError);
    // The byteSize of every tensor, summed, must equal the index's total.
    std::size_t total = 0;
    for (const std::string& name : weights.names())
        total += weights.get(name).byteSize;
    EXPECT_EQ(total, 23478912u); // the index's total_size
}

TEST(TestSafeTensors, testTruncatedFixtureCopyIsRejected)
{
    SKIP_WITHOUT_FIXTURES();
    std::ifstream stream(runtime_test::tinyModel() / "model.safetensors", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const TempFolder folder;
    // The cuts are one byte short, half the file, 20 bytes (inside the JSON header), and 7 bytes,
    // which is too few for the 8-byte length field.
    for (std::size_t keep : {bytes.size() - 1, bytes.size() / 2, std::size_t(20), std::size_t(7)}) {
        SCOPED_TRACE("kept " + std::to_string(keep) + " bytes");
        writeFile(folder.path() / "model.safetensors", bytes.substr(0, keep));
        const std::string error = errorOf(folder.path() / "model.safetensors");
        EXPECT_NE(error.find("model.safetensors"), std::string::npos) << error;
        // Opening the folder through ModelWeights must fail as well, not just opening the single
        // file.
        EXPECT_THROW(ModelWeights::open(folder.path()), ModelFileError);
    }
}

TEST(TestSafeTensors, testDamagedHeadersGiveErrorsNamingFileAndTensor)
{
    struct Case
    {
        const char* what;
        std::string header;
        std::size_t dataBytes;
        std::int64_t headerLength;
        const char* expected; // part of the message
    };
    // Some cases need the arithmetic. Four BF16 values need 8 bytes, but the offsets give 16. 2^32
    // · 2^32 · 16 elements cannot fit in 64 bits. 2305843009213693952 is 2^61, so 2^61 · 4 = 2^63
    // elements, and times 8 bytes for F64 that passes 64 bits. The reversed range uses shape [0]
    // so that the ordering check is what fails.
    const std::vector<Case> cases {
        {"header length past the end", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4, 1000,
            "past the end of the file"},
        {"header length above the ceiling", "{}", 0, std::int64_t(kMaxSafeTensorsHeaderBytes) + 1, "exceeds the limit"},
        {"not JSON", "{\"a\":", 0, -1, "not valid JSON"},
        {"not an object", "[1,2]", 0, -1, "not a JSON object"},
        {"overlapping ranges",
            R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
            12, -1, "overlaps"},
        {"wrong dtype size", R"({"w":{"dtype":"BF16","shape":[4],"data_offsets":[0,16]}})", 16, -1,
            "\u201cw\u201d holds 16 bytes where its shape and dtype need 8"},
        {"shape that overflows", R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})",
            16, -1, "overflows"},
        {"byte size that overflows", R"({"w":{"dtype":"F64","shape":[2305843009213693952,4],"data_offsets":[0,16]}})",
            16, -1, "overflows"},
        {"data past the end", R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8, -1,
            "past the end of the file"},
        {"unknown dtype", R"({"w":{"dtype":"Q4","shape":[4],"data_offsets":[0,2]}})", 2, -1, "unknown dtype"},
        {"negative shape", R"({"w":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", 1, -1, "shape entry"},
        {"negative offset", R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[-1,0]}})", 1, -1, "data offsets"},
        {"reversed range", R"({"w":{"dtype":"U8","shape":[0],"data_offsets":[4,2]}})", 4, -1, "ends before"},
        {"missing offsets", R"({"w":{"dtype":"U8","shape":[1]}})", 1, -1, "lacks"},
        {"fractional offset", R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,1.5]}})", 2, -1, "data offsets"},
        {"metadata not text", R"({"__metadata__":{"format":1}})", 0, -1, "metadata"},
    };
    // Every case overwrites the same file name, and each message must name that file.
    const TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = folder.path() / "damaged.safetensors";
        writeFile(path, safetensors(c.header, c.dataBytes, c.headerLength));
        const std::string error = errorOf(path);
        EXPECT_NE(error.find("damaged.safetensors"), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(TestSafeTensors, testAcceptsUnalignedShuffledDataAndEmptyTensors)
{
    const TempFolder folder;
    const auto path = folder.path() / "model.safetensors";
    // 3 + 8 + 0 bytes, stored out of order, header of odd length: nothing is aligned.
    writeFile(path,
        safetensors(
            R"({"__metadata__":{"format":"mlx"},"b":{"dtype":"U8","shape":[3],"data_offsets":[8,11]},"a":{"dtype":"BF16","shape":[2,2],"data_offsets":[0,8]},"e":{"dtype":"F32","shape":[0,5],"data_offsets":[8,8]}} )",
            11));
    // The __metadata__ entry is returned by metadata() rather than counted as a tensor, so three
    // tensors remain. "e" has shape [0, 5] and the empty range [8, 8].
    const auto file = SafeTensorsFile::open(path);
    ASSERT_EQ(file->tensors().size(), 3u);
    EXPECT_EQ(file->metadata().at("format"), "mlx");
    EXPECT_EQ(file->find("b")->byteSize, 3u);
    EXPECT_EQ(file->find("e")->elementCount(), 0);
    EXPECT_EQ(file->find("a")->shape, (std::vector<std::int64_t> {2, 2}));
}

TEST(TestSafeTensors, testShardedIndexIsCheckedAgainstItsShards)
{
    const TempFolder folder;
    // Each shard holds one tensor, and the index maps each name to its shard by plain file name.
    writeFile(folder.path() / "model-00001-of-00002.safetensors",
        safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4));
    writeFile(folder.path() / "model-00002-of-00002.safetensors",
        safetensors(R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8));
    const auto index = folder.path() / "model.safetensors.index.json";
    writeFile(index,
        R"({"metadata":{},"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    const ModelWeights weights = ModelWeights::open(folder.path());
    EXPECT_EQ(weights.tensorCount(), 2u);
    EXPECT_EQ(weights.get("b").shape, (std::vector<std::int64_t> {2}));

    struct Case
    {
        const char* what;
        const char* index;
        const char* expected;
    };
    // Each case writes over the index only. The shards stay unchanged, so the fault lies in the
    // index alone.
    const std::vector<Case> cases {
        {"tensor in the wrong shard", R"({"weight_map":{"a":"model-00002-of-00002.safetensors"}})",
            "missing from this file"},
        {"shard outside the folder", R"({"weight_map":{"a":"../model-00001-of-00002.safetensors"}})",
            "not a plain file name"},
        {"missing shard", R"({"weight_map":{"a":"model-00009-of-00009.safetensors"}})", "couldn\u2019t be opened"},
        {"no weight map", R"({"metadata":{}})", "no weight map"},
        {"not JSON", R"({"weight_map":)", "not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(index, c.index);
        try {
            ModelWeights::open(folder.path());
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    // The same name in two shards.
    writeFile(folder.path() / "model-00002-of-00002.safetensors",
        safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4));
    // Both shards now hold "a" and the index is valid again, so the expected throw is tied to a
    // name that appears in two shards.
    writeFile(
        index, R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    EXPECT_THROW(ModelWeights::open(folder.path()), ModelFileError);
}
