/*
 * Shared helpers for the tokenizer tests. They find data files under the build-time
 * `PICTOQUILL_TEST_DATA` and `PICTOQUILL_FIXTURES` paths, and load the large Qwen tokenizer at
 * most once per program into function-local statics. They also build the GPT-2 byte-level
 * vocabulary, give a self-removing temporary folder, and convert test JSON into Jinja values.
 * `qwenTokenizer` reads `qwenTokenizerJson`, and an empty text there means the fixture is absent.
 */
#pragma once

#include "Tokenizer/Jinja/JinjaValue.h"
#include "Tokenizer/Tokenizer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace TokenizerTestData {

using Json = nlohmann::ordered_json;

inline std::string readText(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes unchanged, with no newline translation.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

inline std::filesystem::path dataPath(const std::string& name)
{
    return std::filesystem::path(PICTOQUILL_TEST_DATA) / "tokenizer" / name;
}

inline Json readCases(const std::string& name)
{
    return Json::parse(readText(dataPath(name)));
}

// The 11 MB Qwen tokenizer.json stays in the shared fixtures, read once per test program;
// empty when they are absent.
inline const std::string& qwenTokenizerJson()
{
    // Initialised on first call only. An empty string is the sign for "no fixture" that
    // `qwenTokenizer` checks.
    static const std::string text = [] {
        const auto path = std::filesystem::path(PICTOQUILL_FIXTURES) / "qwen-tokenizer" / "tokenizer.json";
        return std::filesystem::exists(path) ? readText(path) : std::string();
    }();
    return text;
}

// The Qwen tokenizer with this folder's tokenizer_config.json, loaded once; null without the fixtures.
inline const vr::Tokenizer* qwenTokenizer()
{
    // If `fromContents` throws, the exception reaches the first caller, and because the static is
    // then not initialised, the next call tries again.
    static const std::optional<vr::Tokenizer> tokenizer = []() -> std::optional<vr::Tokenizer> {
        if (qwenTokenizerJson().empty())
            return std::nullopt;
        return vr::Tokenizer::fromContents(qwenTokenizerJson(), readText(dataPath("tokenizer_config.json")));
    }();
    // The pointer refers to a static object, so it stays valid for the rest of the program.
    return tokenizer ? &*tokenizer : nullptr;
}

// The `do`/`while (false)` wrapper makes the macro a single statement. The message joins string
// literals, so `PICTOQUILL_FIXTURES` must expand to one.
#define SKIP_WITHOUT_QWEN_TOKENIZER()                                                                                  \
    do {                                                                                                               \
        if (!TokenizerTestData::qwenTokenizer())                                                                       \
            GTEST_SKIP() << "The Qwen tokenizer.json is not in " PICTOQUILL_FIXTURES "/qwen-tokenizer; skipping.";     \
    } while (false)

// The 256 byte tokens of the GPT-2 byte alphabet, each with its byte value as id.
inline Json byteLevelVocabulary()
{
    Json vocab = Json::object();
    // The 188 printable bytes keep their own code points. The other 68 take code points from 0x100
    // upward in byte order. For example, byte 0 becomes U+0100 "Ā", and byte 0x20, the 33rd such
    // byte, becomes U+0120 "Ġ".
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const int c = printable ? b : next++;
        std::string utf8;
        // Every code point here is below 0x800, so one or two UTF-8 bytes are always enough.
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        // The key is the token text and the value its id, which is the byte value itself.
        vocab[utf8] = b;
    }
    return vocab;
}

// A temporary model folder, removed with the object.
class TemporaryFolder
{
public:
    // The process id in the name keeps test programs running in parallel apart. Removing the
    // folder first clears anything left under the same name.
    explicit TemporaryFolder(const std::string& name)
        : m_path(std::filesystem::temp_directory_path()
            / ("pictoquill-tokenizer-" + std::to_string(::getpid()) + "-" + name))
    {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(m_path); }
    // Copies are deleted so that exactly one object removes the folder.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    void write(const std::string& name, const std::string& contents) const
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete once `write` returns.
        std::ofstream(m_path / name, std::ios::binary) << contents;
    }

private:
    std::filesystem::path m_path;
};

inline vr::jinja::Value toValue(const Json& json)
{
    // Goes through the JSON text so that the Jinja value is built by its own parser, just as a
    // loaded configuration would be.
    return vr::jinja::Value::parseJson(json.dump());
}

} // namespace TokenizerTestData
