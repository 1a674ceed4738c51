#pragma once

#include "LocalModelManifest.h"
#include "TestHttpServer.h"

#include <QCryptographicHash>
#include <QMap>
#include <QMutex>
#include <QRandomGenerator>

#include <functional>
#include <memory>

// A model hub on 127.0.0.1: serves each file under "/" + repository + "/resolve/" + revision + "/"
// + name, optionally through a redirect to a content host path, and plays a scripted answer
// instead for the names a test chooses. Digests are computed here with Qt's own SHA-256.
class ModelHub
{
public:
    ModelHub(QString repository = QStringLiteral("test-org/Tiny-Model"),
        QString revision = QStringLiteral("0123456789abcdef0123456789abcdef01234567"))
        : m_state(std::make_shared<State>())
    {
        m_state->repository = std::move(repository);
        m_state->revision = std::move(revision);
        const std::shared_ptr<State> state = m_state;
        const QUrl contentHost = m_server.url(QStringLiteral("/content/"));
        m_server.setHandler([state, contentHost](const RecordedRequest& request) {
            QMutexLocker lock(&state->mutex);
            const QString target = QString::fromUtf8(QByteArray::fromPercentEncoding(request.target));
            if (target.startsWith(QStringLiteral("/content/"))) {
                const QString name = target.mid(9);
                return state->files.contains(name) ? ScriptedResponse::text(200, state->files[name])
                                                   : ScriptedResponse::text(404, "not found");
            }
            const QString prefix = u'/' + state->repository + QStringLiteral("/resolve/") + state->revision + u'/';
            if (!target.startsWith(prefix))
                return ScriptedResponse::text(404, "not found");
            const QString name = target.mid(prefix.size());
            state->fetched.append(name);
            if (state->scripted.contains(name))
                return state->scripted[name](state->files.value(name));
            if (!state->files.contains(name))
                return ScriptedResponse::text(404, "not found");
            if (state->redirect) {
                ScriptedResponse moved = ScriptedResponse::text(302, QByteArray());
                moved.headers.append(
                    qMakePair(QByteArray("Location"), QByteArray(contentHost.toEncoded() + name.toUtf8())));
                return moved;
            }
            ScriptedResponse response;
            response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
            response.body = state->files[name];
            return response;
        });
    }

    // Random content of `size` bytes from a fixed seed, served under `name`.
    QByteArray addFile(const QString& name, qsizetype size, quint32 seed)
    {
        QRandomGenerator generator(seed);
        QByteArray content(size, Qt::Uninitialized);
        for (char& byte : content)
            byte = char(generator.bounded(256));
        setContent(name, content);
        return content;
    }

    void setContent(const QString& name, const QByteArray& content)
    {
        QMutexLocker lock(&m_state->mutex);
        if (!m_state->files.contains(name))
            m_state->order.append(name);
        m_state->files[name] = content;
    }

    // Answers requests for `name` with `answer(the file's content)` instead.
    void script(const QString& name, std::function<ScriptedResponse(const QByteArray&)> answer)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->scripted[name] = std::move(answer);
    }

    void unscript(const QString& name)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->scripted.remove(name);
    }

    // Answers every file with a redirect to the content host, as the public hub does.
    void setRedirecting(bool redirect)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->redirect = redirect;
    }

    // The manifest of the files added so far, in the order they were added.
    LocalModelManifest manifest() const
    {
        QMutexLocker lock(&m_state->mutex);
        LocalModelManifest manifest;
        manifest.id = m_state->repository;
        manifest.revision = m_state->revision;
        for (const QString& name : m_state->order) {
            const QByteArray& content = m_state->files[name];
            manifest.files.append({name, content.size(),
                QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())});
        }
        return manifest;
    }

    // The names requested under the revision so far, in order.
    QStringList fetched() const
    {
        QMutexLocker lock(&m_state->mutex);
        return m_state->fetched;
    }

    void clearFetched()
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->fetched.clear();
    }

    QUrl baseURL() const { return m_server.url(); }
    TestHttpServer& server() { return m_server; }

private:
    struct State
    {
        QMutex mutex;
        QString repository;
        QString revision;
        QMap<QString, QByteArray> files;
        QStringList order;
        QMap<QString, std::function<ScriptedResponse(const QByteArray&)>> scripted;
        QStringList fetched;
        bool redirect = false;
    };

    std::shared_ptr<State> m_state;
    TestHttpServer m_server;
};
