#pragma once

#include "AppModel.h"
#include "PictoquillError.h"
#include "SettingsStore.h"

#include "CoroutineTest.h"

#include <QBuffer>
#include <QImage>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <memory>

// A cloud back end whose answers the test gives, one call at a time, so the order in which
// results arrive is the test's to choose. A cancelled call ends as the real service's does.
// One pending answer: settled exactly once, by the test or by cancellation.
class ScriptedAnswer : public QObject
{
    Q_OBJECT

public:
    ImageDescription description;
    std::exception_ptr error;
    bool cancelled = false;
    bool isSettled = false;

    void settle()
    {
        if (isSettled)
            return;
        isSettled = true;
        Q_EMIT settled();
    }

Q_SIGNALS:
    void settled();
};

// A cloud back end whose answers the test gives, one call at a time, so the order in which
// results arrive is the test's to choose. A cancelled call ends as the real service's does.
class ScriptedCloud : public QObject
{
    Q_OBJECT

public:
    struct Call
    {
        QString context;
        Provider provider = Provider::openAI;
        QString model;
        QString key;
        DescriptionGuidance guidance;
        QByteArray png;
        std::stop_token stop;
        std::shared_ptr<ScriptedAnswer> answer = std::make_shared<ScriptedAnswer>();
        // The model asked for this call to stop.
        bool cancelled() const { return stop.stop_requested(); }
    };

    QList<Call> calls;

    QCoro::Task<ImageDescription> describe(QByteArray png, QString context, Provider provider, QString model,
        QString key, DescriptionGuidance guidance, std::stop_token stop)
    {
        Call call {context, provider, model, key, guidance, png, stop};
        std::shared_ptr<ScriptedAnswer> answer = call.answer;
        calls.append(call);
        if (!stop.stop_requested()) {
            std::stop_callback onStop(stop, [answer] {
                // Later, as the real transfer's end is reported on a later turn.
                QTimer::singleShot(0, answer.get(), [answer] {
                    if (!answer->isSettled)
                        answer->cancelled = true;
                    answer->settle();
                });
            });
            co_await qCoro(answer.get(), &ScriptedAnswer::settled);
        }
        if (answer->cancelled || stop.stop_requested())
            throw CancellationError();
        if (answer->error)
            std::rethrow_exception(answer->error);
        co_return answer->description;
    }

    void succeed(qsizetype index, ImageDescription description)
    {
        calls[index].answer->description = std::move(description);
        calls[index].answer->settle();
    }

    template<typename E> void fail(qsizetype index, E error)
    {
        calls[index].answer->error = std::make_exception_ptr(std::move(error));
        calls[index].answer->settle();
    }

    AppModel::DescribeInCloud function()
    {
        return [this](QByteArray png, QString context, Provider provider, QString model, QString key,
                   DescriptionGuidance guidance, std::stop_token stop) {
            return describe(std::move(png), std::move(context), provider, std::move(model), std::move(key), guidance,
                std::move(stop));
        };
    }
};

// A PNG of the given size, made here so every test has a real image to prepare.
inline QByteArray makePng(int width = 64, int height = 48, QColor color = QColor(40, 120, 200))
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The model with a temporary settings file, keys in memory, a recording clipboard and notifier.
struct AppModelHarness
{
    QTemporaryDir folder;
    QSettings defaults {folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    QMap<QString, QString> keys;
    std::optional<QString> keyFailure;
    SettingsStore settings {defaults, [this](const QString& key, Provider provider) {
                                if (key.isEmpty())
                                    keys.remove(provider.rawValue());
                                else
                                    keys.insert(provider.rawValue(), key);
                            }};
    ScriptedCloud cloud;
    QStringList clipboard;
    bool clipboardWorks = true;
    QStringList notified;
    std::optional<QString> notifierAnswer;
    bool localReady = false;
    QList<QString> localPrompts;
    int unloads = 0;
    std::unique_ptr<AppModel> model;

    explicit AppModelHarness(bool withKey = true, AppModel::DescribeInCloud describeInCloud = {})
    {
        if (withKey)
            keys.insert(QStringLiteral("openAI"), QStringLiteral("sk-test"));
        AppModel::Collaborators collaborators;
        collaborators.describeInCloud = describeInCloud ? std::move(describeInCloud) : cloud.function();
        collaborators.readKey = [this](Provider provider) {
            if (keyFailure)
                throw PictoquillError(*keyFailure);
            return keys.value(provider.rawValue());
        };
        collaborators.localModel.refresh = [] {};
        collaborators.localModel.ready = [this] { return localReady; };
        collaborators.localModel.generateDescription = [this](QByteArray, QString context, DescriptionGuidance,
                                                           std::stop_token) -> QCoro::Task<ImageDescription> {
            localPrompts.append(context);
            co_return ImageDescription {QStringLiteral("Described on this computer."), {}, false};
        };
        collaborators.localModel.unload = [this]() -> QCoro::Task<> {
            ++unloads;
            co_return;
        };
        collaborators.writeClipboard = [this](const QString& text) {
            if (!clipboardWorks)
                return false;
            clipboard.append(text);
            return true;
        };
        collaborators.notifyReady = [this](QString altText) -> QCoro::Task<std::optional<QString>> {
            notified.append(altText);
            // A copy: GCC 12 moves from a member named in co_return.
            std::optional<QString> answer = notifierAnswer;
            co_return answer;
        };
        model = std::make_unique<AppModel>(settings, std::move(collaborators));
    }

    // Loads an image and waits until the generation it starts is asking the back end.
    void loadAndAwaitCall(qsizetype expectedCalls = 1, const QByteArray& png = makePng())
    {
        model->load(png, QStringLiteral("photo.png"));
        EXPECT_TRUE(waitUntil([&] { return cloud.calls.size() >= expectedCalls; }))
            << "no generation reached the back end";
    }

    // A description is shown: loaded, generated and applied.
    void showDescription(const QString& text = QStringLiteral("A blue square."))
    {
        loadAndAwaitCall(cloud.calls.size() + 1);
        cloud.succeed(cloud.calls.size() - 1, {text, {}, false});
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }));
        EXPECT_EQ(model->altText(), text);
    }
};
