/*
 * Constructs FileError from an errno value and a path, worded either by strerror's text in the
 * local encoding or by the caller's own sentence.
 */
#include "PictoquillError.h"

#include <cstring>

FileError::FileError(int errorNumber, QString path)
    : DescribedError(QString::fromLocal8Bit(std::strerror(errorNumber)))
    , m_errorNumber(errorNumber)
    , m_path(std::move(path))
{ }

FileError::FileError(int errorNumber, QString path, QString sentence)
    : DescribedError(std::move(sentence))
    , m_errorNumber(errorNumber)
    , m_path(std::move(path))
{ }
