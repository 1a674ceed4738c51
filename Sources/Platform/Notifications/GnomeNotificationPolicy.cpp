/*
 * Reads GNOME's per-application notification switch straight from GSettings. settingsPath turns a
 * desktop entry name into the relocatable schema's path. enabled() then checks that the schema and
 * its "enable" key exist, opens GSettings at that path (on a key-file backend when one was given)
 * and reads the key. Smart pointers with GLib deleters release every object on each return.
 */
#include "GnomeNotificationPolicy.h"

#include <QFile>
#include <QRegularExpression>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>

namespace {

struct SchemaUnref
{
    // Drops the reference g_settings_schema_source_lookup handed out, so the schema is freed on
    // every return from enabled().
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};

struct ObjectUnref
{
    // A unique_ptr never calls its deleter on null, so an empty backend needs no check before this
    // unref.
    void operator()(gpointer object) const { g_object_unref(object); }
};

} // namespace

GnomeNotificationPolicy::GnomeNotificationPolicy(QString desktopEntry, QString keyfile)
    : m_desktopEntry(std::move(desktopEntry))
    , m_keyfile(std::move(keyfile))
{ }

QString GnomeNotificationPolicy::settingsPath(const QString& desktopEntry)
{
    // GNOME Shell's canonical form: lower case, anything but a letter, digit or dash becomes a
    // dash, and runs of dashes become one.
    static const QRegularExpression other(QStringLiteral("[^a-z0-9-]"));
    static const QRegularExpression dashes(QStringLiteral("--+"));
    // Others are replaced before runs are collapsed, since replacing can create new runs:
    // "My__App.Desktop" becomes "my--app-desktop", then "my-app-desktop".
    QString name = desktopEntry.toLower();
    name.replace(other, QStringLiteral("-"));
    name.replace(dashes, QStringLiteral("-"));
    return QStringLiteral("/org/gnome/desktop/notifications/application/") + name + u'/';
}

std::optional<bool> GnomeNotificationPolicy::enabled() const
{
    // Looked up first: GSettings aborts the process for a schema that is not installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return std::nullopt;
    const std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, applicationSchema, TRUE));
    // A schema without "enable" would make the read below fail, so that case also gives nothing.
    if (!schema || !g_settings_schema_has_key(schema.get(), "enable"))
        return std::nullopt;

    std::unique_ptr<GSettingsBackend, ObjectUnref> backend;
    // An empty key file leaves the backend null, and g_settings_new_full then uses the default
    // backend.
    if (!m_keyfile.isEmpty())
        backend.reset(g_keyfile_settings_backend_new(QFile::encodeName(m_keyfile).constData(), "/", nullptr));
    // Kept in a named array so the UTF-8 bytes outlive the call that takes the pointer.
    const QByteArray path = settingsPath(m_desktopEntry).toUtf8();
    const std::unique_ptr<GSettings, ObjectUnref> settings(
        g_settings_new_full(schema.get(), backend.get(), path.constData()));
    return g_settings_get_boolean(settings.get(), "enable") != FALSE;
}
