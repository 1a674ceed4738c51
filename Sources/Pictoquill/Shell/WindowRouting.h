#pragma once

#include "Shell/SystemLog.h"

// The system log of window routing: which road opened a window or took a file.
namespace WindowRouting {

inline const SystemLog& log()
{
    static const SystemLog instance(QStringLiteral("com.quintavell.Pictoquill"), QStringLiteral("WindowRouting"));
    return instance;
}

} // namespace WindowRouting
