#pragma once

#include "PictoquillError.h"
#include "Printers.h"

#include <QString>

#include <optional>

// The user sentence of the PictoquillError that `call` throws; none when it returns.
template<typename F> std::optional<QString> failureOf(F&& call)
{
    try {
        call();
    } catch (const PictoquillError& error) {
        return error.description();
    }
    return std::nullopt;
}
