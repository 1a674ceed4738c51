#pragma once

#include "LocalModelManifest.h"
#include "TestHttpServer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>

#include <functional>
#include <memory>

// A model hub on 127.0.0.1: serves each file under "/" + repository + "/resolve/" + revision + "/"
// + name, optionally through a redirect to a content host path, and plays a scripted answer
// instead for the names a test chooses. Its model API answers
// "/api/models/" + repository + "/revision/" + any branch or the commit + "?blobs=true" as the
// public hub does: the commit and each file's size, git blob id and, for large files, the LFS
// digest. Digests are computed here with Qt's own SHA-256 and SHA-1.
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
            if (state->offline)
                return ScriptedResponse::text(503, "offline");
            const QString target = QString::fromUtf8(QByteArray::fromPercentEncoding(request.target));
            const QString api = QStringLiteral("/api/models/") + state->repository + QStringLiteral("/revision/");
            if (target.startsWith(api)) {
                state->apiRequests.append(target.mid(api.size()));
                if (state->apiAnswer)
                    return state->apiAnswer(describe(*state));
                const QString revision = target.mid(api.size()).section(u'?', 0, 0);
                if (!target.endsWith(QStringLiteral("?blobs=true"))
                    || (!state->branches.contains(revision) && revision != state->revision))
                    return ScriptedResponse::json(404, R"({"error":"Revision Not Found"})");
                return ScriptedResponse::json(200, describe(*state));
            }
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

    // Answers the model API with `answer(the hub's own answer)` instead.
    void scriptAPI(std::function<ScriptedResponse(const QByteArray&)> answer)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->apiAnswer = std::move(answer);
    }

    // Files stored with Git LFS: the API gives their SHA-256; of the others only the git blob id.
    void setLFS(QSet<QString> names)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->lfs = std::move(names);
    }

    void removeFile(const QString& name)
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->files.remove(name);
        m_state->order.removeAll(name);
    }

    // The revision paths of the model API's requests so far, query included.
    QStringList apiRequests() const
    {
        QMutexLocker lock(&m_state->mutex);
        return m_state->apiRequests;
    }

    // Every later request is refused, as a machine without a network would see it.
    void goOffline()
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->offline = true;
    }

    QString revision() const
    {
        QMutexLocker lock(&m_state->mutex);
        return m_state->revision;
    }

    static QByteArray gitBlobID(const QByteArray& content)
    {
        const QByteArray object = "blob " + QByteArray::number(content.size()) + '\0' + content;
        return QCryptographicHash::hash(object, QCryptographicHash::Sha1).toHex();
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
        QStringList branches {QStringLiteral("main")};
        QMap<QString, QByteArray> files;
        QStringList order;
        QMap<QString, std::function<ScriptedResponse(const QByteArray&)>> scripted;
        std::function<ScriptedResponse(const QByteArray&)> apiAnswer;
        QSet<QString> lfs;
        QStringList fetched;
        QStringList apiRequests;
        bool redirect = false;
        bool offline = false;
    };

    // The model API's answer, with the fields around the file list that the public hub sends.
    static QByteArray describe(const State& state)
    {
        QJsonArray siblings;
        for (const QString& name : state.order) {
            const QByteArray& content = state.files[name];
            QJsonObject sibling {{QStringLiteral("rfilename"), name}, {QStringLiteral("size"), content.size()}};
            if (state.lfs.contains(name)) {
                const QByteArray sha256 = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
                const QByteArray pointer = QByteArray("version https://git-lfs.github.com/spec/v1\noid sha256:")
                    + sha256 + "\nsize " + QByteArray::number(content.size()) + '\n';
                sibling[QStringLiteral("blobId")] = QString::fromLatin1(gitBlobID(pointer));
                sibling[QStringLiteral("lfs")] = QJsonObject {{QStringLiteral("sha256"), QString::fromLatin1(sha256)},
                    {QStringLiteral("size"), content.size()}, {QStringLiteral("pointerSize"), pointer.size()}};
            } else {
                sibling[QStringLiteral("blobId")] = QString::fromLatin1(gitBlobID(content));
            }
            siblings.append(sibling);
        }
        const QJsonObject answer {{QStringLiteral("_id"), QStringLiteral("66a1b2c3d4e5f60718293a4b")},
            {QStringLiteral("id"), state.repository}, {QStringLiteral("modelId"), state.repository},
            {QStringLiteral("sha"), state.revision}, {QStringLiteral("private"), false},
            {QStringLiteral("gated"), false}, {QStringLiteral("disabled"), false},
            {QStringLiteral("tags"), QJsonArray {QStringLiteral("mlx"), QStringLiteral("safetensors")}},
            {QStringLiteral("cardData"),
                QJsonObject {{QStringLiteral("license"), QStringLiteral("apache-2.0")},
                    {QStringLiteral("base_model"), QJsonArray {QStringLiteral("Qwen/Qwen3-VL-8B-Instruct")}}}},
            {QStringLiteral("siblings"), siblings}, {QStringLiteral("spaces"), QJsonArray()},
            {QStringLiteral("lastModified"), QStringLiteral("2025-10-15T08:00:00.000Z")}};
        return QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }

    std::shared_ptr<State> m_state;
    TestHttpServer m_server;
};
