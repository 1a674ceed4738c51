#pragma once

#include <stdexcept>
#include <string>

namespace vr {

// Every failure of the runtime: a complete English sentence the engine can show as it is.
class RuntimeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A model file that is missing, unreadable or damaged; the message names the file and, where it
// applies, the tensor.
class ModelFileError : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

} // namespace vr
