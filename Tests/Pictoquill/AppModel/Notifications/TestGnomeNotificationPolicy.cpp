/*
 * Checks GnomeNotificationPolicy's two jobs. The first turns a desktop entry id into the settings
 * path under which GNOME keeps that application's notification switch. The second reads the switch
 * from a GSettings key file. The reading test points the policy at a file in a temporary folder
 * and rewrites it between reads, so each case shows what one file content yields.
 */
#include "Notifications/GnomeNotificationPolicy.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(TestGnomeNotificationPolicy, theSettingsPathIsGnomeShellsCanonicalName)
{
    // Case examples: letters are lowercased, each dot becomes a hyphen, and runs of dots or
    // underscores shrink to one hyphen, so "My__App..x-2" becomes "my-app-x-2".
    const struct
    {
        const char* entry;
        const char* path;
    } cases[] = {
        {"com.quintavell.Pictoquill", "/org/gnome/desktop/notifications/application/com-quintavell-pictoquill/"},
        {"org.gnome.Nautilus", "/org/gnome/desktop/notifications/application/org-gnome-nautilus/"},
        {"My__App..x-2", "/org/gnome/desktop/notifications/application/my-app-x-2/"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(GnomeNotificationPolicy::settingsPath(QString::fromLatin1(testCase.entry)),
            QString::fromLatin1(testCase.path))
            << testCase.entry;
    }
}

TEST(TestGnomeNotificationPolicy, readsTheApplicationsOwnSwitch)
{
    QTemporaryDir folder;
    const QString keyfile = folder.filePath(QStringLiteral("keyfile"));
    // The key file does not exist yet; the policy must still answer.
    const GnomeNotificationPolicy policy(QStringLiteral("com.quintavell.Pictoquill"), keyfile);
    // Nothing stored: GNOME's default, switched on.
    ASSERT_TRUE(policy.enabled().has_value())
        << "GNOME's notification schema (gsettings-desktop-schemas) is not installed";
    EXPECT_EQ(policy.enabled(), std::optional<bool>(true));

    // Only enable under this application's own path turns it off. Another application's switch and
    // show-banners, whether global or per application, leave it on.
    const struct
    {
        const char* name;
        QByteArray contents;
        bool enabled;
    } cases[] = {
        {"switched off", "[org/gnome/desktop/notifications/application/com-quintavell-pictoquill]\nenable=false\n",
            false},
        {"switched on", "[org/gnome/desktop/notifications/application/com-quintavell-pictoquill]\nenable=true\n", true},
        {"another application switched off",
            "[org/gnome/desktop/notifications/application/org-gnome-nautilus]\nenable=false\n", true},
        {"banners off for everyone", "[org/gnome/desktop/notifications]\nshow-banners=false\n", true},
        {"banners off for this application",
            "[org/gnome/desktop/notifications/application/com-quintavell-pictoquill]\nshow-banners=false\n", true},
    };
    for (const auto& testCase : cases) {
        // Truncated for each case, so earlier contents never leak into the next read.
        QFile file(keyfile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(testCase.contents);
        file.close();
        // Each read sees the file as it is now.
        EXPECT_EQ(policy.enabled(), std::optional<bool>(testCase.enabled)) << testCase.name;
    }
}

} // namespace
