#pragma once

#include <QString>

#include <exception>
#include <string>

// The program's own failures. Each carries one finished English sentence for the user,
// which is also its whole description. Transport failures, cancellation and file-system
// errors are distinct types, so callers can word them or pass them through unchanged.

class DescribedError : public std::exception
{
public:
    explicit DescribedError(QString description)
        : m_description(std::move(description))
        , m_utf8(m_description.toStdString())
    { }

    // The sentence, exactly as the user may see it.
    const QString& description() const noexcept { return m_description; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_description;
    std::string m_utf8;
};

// A failure the program detected itself.
class PictoquillError : public DescribedError
{
public:
    using DescribedError::DescribedError;
    static PictoquillError message(QString sentence) { return PictoquillError(std::move(sentence)); }
};

// The calling task was cancelled; what it awaited was stopped.
class CancellationError : public DescribedError
{
public:
    CancellationError()
        : DescribedError(QStringLiteral("The operation was cancelled."))
    { }
};

// A request that did not produce an HTTP answer: timed out, or failed in transport.
class TransportError : public DescribedError
{
public:
    enum class Kind { TimedOut, Other };

    TransportError(Kind kind, QString description)
        : DescribedError(std::move(description))
        , m_kind(kind)
    { }

    Kind kind() const noexcept { return m_kind; }
    bool timedOut() const noexcept { return m_kind == Kind::TimedOut; }

private:
    Kind m_kind;
};

// A file that could not be opened, read or written; the description is the system's own
// phrase (strerror), such as "No such file or directory", unless the thrower words it.
class FileError : public DescribedError
{
public:
    FileError(int errorNumber, QString path);
    FileError(int errorNumber, QString path, QString sentence);
    int errorNumber() const noexcept { return m_errorNumber; }
    const QString& path() const noexcept { return m_path; }

private:
    int m_errorNumber;
    QString m_path;
};
