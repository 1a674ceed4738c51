#pragma once

#include "Tokenizer/Jinja/JinjaValue.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace TokenizerTestData {

using Json = nlohmann::ordered_json;

inline std::string readText(const std::filesystem::path& path)
{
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

// The 11 MB Qwen tokenizer.json stays in the shared fixtures; empty when they are absent.
inline std::filesystem::path fixtureTokenizerJson()
{
    const auto path = std::filesystem::path(PICTOQUILL_FIXTURES) / "qwen-tokenizer" / "tokenizer.json";
    return std::filesystem::exists(path) ? path : std::filesystem::path();
}

inline vr::jinja::Value toValue(const Json& json)
{
    return vr::jinja::Value::parseJson(json.dump());
}

} // namespace TokenizerTestData
