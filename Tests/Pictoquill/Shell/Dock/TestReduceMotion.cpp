#include "ReduceMotion.h"
#include "TestPortal.h"

#include "CoroutineTest.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

QString uniquePortalName()
{
    static int next = 0;
    return QStringLiteral("org.pictoquill.test.MotionPortal%1.p%2").arg(QCoreApplication::applicationPid()).arg(++next);
}

} // namespace

TEST(ReduceMotion, FollowsTheDesktopsAnimationSettingFromItsFirstReading)
{
    struct Case
    {
        bool animations;
        bool reduceMotion;
    };
    for (const Case& c : {Case {true, false}, Case {false, true}}) {
        TestPortal portal(uniquePortalName(), c.animations);
        ReduceMotion reader(QDBusConnection::sessionBus(), portal.service());
        QSignalSpy changes(&reader, &ReduceMotion::changed);
        // The first reading arrives after the answer; a settled state is the test.
        ASSERT_TRUE(waitUntil([&] {
            return reader.isOn() == c.reduceMotion && (!c.reduceMotion || changes.size() == 1);
        })) << "animations "
            << c.animations;

        portal.setAnimations(!c.animations);
        ASSERT_TRUE(waitUntil([&] { return reader.isOn() == !c.reduceMotion; })) << "animations " << c.animations;
        portal.setAnimations(c.animations);
        ASSERT_TRUE(waitUntil([&] { return reader.isOn() == c.reduceMotion; })) << "animations " << c.animations;
        EXPECT_EQ(changes.size(), c.reduceMotion ? 3 : 2) << "one signal per change of value";
        EXPECT_EQ(changes.last().first().toBool(), c.reduceMotion);
    }
}

TEST(ReduceMotion, IsOffWithoutAPortalAndIgnoresOtherSettings)
{
    ReduceMotion absent(QDBusConnection::sessionBus(), uniquePortalName());
    QSignalSpy absentChanges(&absent, &ReduceMotion::changed);

    TestPortal portal(uniquePortalName(), /*animations=*/true);
    ReduceMotion reader(QDBusConnection::sessionBus(), portal.service());
    QSignalSpy changes(&reader, &ReduceMotion::changed);
    portal.announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme"), QVariant(false));
    portal.announce(QStringLiteral("org.gnome.desktop.a11y"), QStringLiteral("enable-animations"), QVariant(false));
    portal.announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
        QVariant(QStringLiteral("no")));
    // A last, real change shows that everything before it was heard and passed over.
    portal.setAnimations(false);
    ASSERT_TRUE(waitUntil([&] { return reader.isOn(); }));
    EXPECT_EQ(changes.size(), 1);
    EXPECT_FALSE(absent.isOn());
    EXPECT_TRUE(absentChanges.isEmpty());
}
