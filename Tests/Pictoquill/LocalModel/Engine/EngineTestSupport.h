#pragma once

#include "CoroutineTest.h"
#include "LocalConversation.h"
#include "LocalModelManifest.h"
#include "PictoquillError.h"
#include "Printers.h"
#include "QwenEngine.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <typeinfo>
#include <vector>

namespace EngineTest {

// What a failed task threw, for the failure message.
template<typename Outcome> std::string errorText(const Outcome& outcome)
{
    if (!outcome.error)
        return outcome.finished ? "no error" : "not finished";
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::exception& error) {
        return typeid(error).name() + std::string(": ") + error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

constexpr quint64 enoughMemory = quint64(1) << 34;

// A PNG of `size` pixels filled with one straight-alpha colour, with one pixel changed.
inline QByteArray png(QSize size, QColor fill, std::optional<std::pair<QPoint, QColor>> pixel = std::nullopt)
{
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(fill);
    if (pixel)
        image.setPixelColor(pixel->first, pixel->second);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Blocks the runtime thread inside a reply until the test opens it; a stop request ends the wait
// with CancellationError, as the runtime's reply would end.
class Gate
{
public:
    void pass(const std::stop_token& stop)
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        const bool opened = m_changed.wait(lock, stop, [this] { return m_open; });
        --m_waiting;
        if (!opened)
            throw CancellationError();
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    int waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// What the fake runtime saw; read by the test after the work ended or under the lock.
struct FakeReply
{
    LocalConversationOptions options;
    QString prompt;
    QImage image;
};

// A runtime in place of the real one: it records every call in order and answers as scripted.
// Its functions run on the engine's runtime and state threads.
class FakeRuntime
{
public:
    class Model : public QwenEngine::LoadedModel
    {
    };

    // The answer to a reply; by default "photograph" to a classification, else a description.
    std::function<QString(const FakeReply&, const std::stop_token&)> answer
        = [](const FakeReply& reply, const std::stop_token&) {
              return reply.prompt == QwenEngine::classificationPrompt ? QStringLiteral("Photograph")
                                                                      : QStringLiteral("A red bicycle.");
          };
    // Thrown by the next loads, when set.
    std::function<void()> failLoad;

    QwenEngine::Runtime runtime()
    {
        QwenEngine::Runtime runtime;
        runtime.emptyBufferCache = [this] { record("empty"); };
        runtime.setBufferCacheLimit = [this](std::size_t bytes) { record("limit " + std::to_string(bytes)); };
        runtime.loadModel = [this](const QString& directory) -> std::shared_ptr<QwenEngine::LoadedModel> {
            record("load " + directory.toStdString());
            if (failLoad)
                failLoad();
            return std::make_shared<Model>();
        };
        runtime.openConversation = [this](const std::shared_ptr<QwenEngine::LoadedModel>& model,
                                       const LocalConversationOptions& options) -> std::unique_ptr<LocalConversation> {
            EXPECT_NE(dynamic_cast<Model*>(model.get()), nullptr);
            record("open");
            return std::make_unique<Conversation>(*this, options);
        };
        return runtime;
    }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<FakeReply> replies() const
    {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }
    std::vector<LocalConversationOptions> opened() const
    {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    int count(const std::string& prefix) const
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(
            m_events.begin(), m_events.end(), [&](const std::string& event) { return event.starts_with(prefix); }));
    }
    void clearRecords()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_replies.clear();
        m_opened.clear();
    }

private:
    class Conversation : public LocalConversation
    {
    public:
        Conversation(FakeRuntime& owner, LocalConversationOptions options)
            : m_owner(owner)
            , m_options(std::move(options))
        {
            std::lock_guard lock(m_owner.m_mutex);
            m_owner.m_opened.push_back(m_options);
        }

        QString reply(const QString& prompt, const QImage& image, std::stop_token stop) override
        {
            const FakeReply reply {m_options, prompt, image};
            {
                std::lock_guard lock(m_owner.m_mutex);
                m_owner.m_events.push_back("reply");
                m_owner.m_replies.push_back(reply);
            }
            return m_owner.answer(reply, stop);
        }

        void clear() override { m_owner.record("clear"); }

    private:
        FakeRuntime& m_owner;
        LocalConversationOptions m_options;
    };

    void record(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<FakeReply> m_replies;
    std::vector<LocalConversationOptions> m_opened;
};

// Makes `folder` hold a complete, verified set of the manifest's files: each file whose `source`
// is given is linked to it, the others are written with their size in zeros.
inline void installModelFolder(const QString& folder, const LocalModelManifest& manifest,
    const std::function<QString(const QString& name)>& source = {})
{
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const LocalModelManifest::File& file : manifest.files) {
        const QString path = folder + u'/' + file.name;
        const QString target = source ? source(file.name) : QString();
        if (!target.isEmpty()) {
            ASSERT_TRUE(QFile::link(target, path)) << path.toStdString();
            continue;
        }
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(out.resize(file.size));
    }
    QFile revision(folder + QStringLiteral("/verified-revision.txt"));
    ASSERT_TRUE(revision.open(QIODevice::WriteOnly | QIODevice::Truncate));
    revision.write(manifest.revision.toUtf8());
}

// A manifest as scripts/make-model-manifest makes one (a commit and real digests), so that read
// from a file it is used as it is rather than pinned from the hub.
inline LocalModelManifest smallManifest(const QString& id)
{
    return LocalModelManifest {id, QStringLiteral("0123456789abcdef0123456789abcdef01234567"),
        {{QStringLiteral("config.json"), 12, QString(64, u'a')},
            {QStringLiteral("model.safetensors"), 300, QString(64, u'b')}}};
}

// Runs a generation to its end, recording its outcome, without blocking the test's loop.
template<typename T> QCoro::Task<> record(QCoro::Task<T> task, std::optional<TaskOutcome<T>>& out)
{
    TaskOutcome<T> outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.finished = true;
    out = std::move(outcome);
}

} // namespace EngineTest
