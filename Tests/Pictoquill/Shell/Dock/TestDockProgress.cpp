/*
 * Tests the busy dock tile in three layers. DockProgressView draws the icon with a track and a
 * sweeping segment, and their geometry scales with the tile side. DockProgressController swaps its
 * own view into a DockTileDisplaying tile while the model is busy, then restores whatever the tile
 * held before. ApplicationDockTile hands each display to a window-icon callback and sends a
 * launcher-entry progress message over the session bus, which a LauncherEntryListener reads back.
 * Time comes from an injected clock lambda, so progress values are exact.
 */
#include "AppModelHarness.h"
#include "ApplicationDockTile.h"
#include "DockProgressController.h"
#include "DockProgressView.h"
#include "DockTileDisplaying.h"
#include "TestPortal.h"

#include "CoroutineTest.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A tile that records what the controller does to it.
class RecordingTile : public DockTileDisplaying
{
public:
    // Returned by size(); the 128 × 128 default is the view size the controller test expects.
    QSize tileSize {128, 128};
    DockProgressView* view = nullptr;
    // Counts display() calls, so tests can tell redraws from silent changes.
    int displays = 0;
    // The view current at each display(), in order.
    QList<DockProgressView*> shown;

    QSize size() const override { return tileSize; }
    DockProgressView* contentView() const override { return view; }
    void setContentView(DockProgressView* newView) override { view = newView; }
    void display() override
    {
        ++displays;
        shown.append(view);
    }
};

// Checks each edge with a 1e-9 tolerance, because the expected values are fractional multiples of
// the tile side.
void expectRect(const QRectF& actual, qreal x, qreal y, qreal width, qreal height)
{
    EXPECT_NEAR(actual.x(), x, 1e-9);
    EXPECT_NEAR(actual.y(), y, 1e-9);
    EXPECT_NEAR(actual.width(), width, 1e-9);
    EXPECT_NEAR(actual.height(), height, 1e-9);
}

} // namespace

TEST(DockProgressView, TrackAndSegmentOfA128Tile)
{
    DockProgressView view(QSizeF(128, 128));
    // For a 128 tile, x 14.08 is 0.11 of the side, y 12.8 is 0.1, width 99.84 is 0.78 and height
    // 7.04 is 0.055; the radius 3.52 is half the height, which makes round ends.
    expectRect(view.trackRect(), 14.08, 12.8, 99.84, 7.04);
    EXPECT_NEAR(view.trackRadius(), 3.52, 1e-9);
    view.phase = 0.5;
    // The segment is inset one point top and bottom (13.8 = 12.8 + 1, 5.04 = 7.04 − 2) and is 0.35
    // of the track wide (34.944); at phase 0.5 it is centred, 46.528 + 17.472 = 64.
    expectRect(view.segmentRect(), 46.528, 13.8, 34.944, 5.04);
    EXPECT_NEAR(view.segmentRadius(), 2.52, 1e-9);
    // At phase 0 the segment lies just left of the track; at 1, just right of it.
    view.phase = 0;
    // The values at 0, 0.5 and 1 all fit a left edge of 14.08 − 34.944 + phase × (99.84 + 34.944).
    EXPECT_NEAR(view.segmentRect().right(), view.trackRect().left(), 1e-9);
    view.phase = 1;
    EXPECT_NEAR(view.segmentRect().left(), view.trackRect().right(), 1e-9);
}

TEST(DockProgressView, SmallTileKeepsTheTrackFivePointsHigh)
{
    const DockProgressView view(QSizeF(32, 32));
    // At 32 the proportional height would be 0.055 × 32 = 1.76, so a five-point floor applies,
    // while y still follows the side: 0.1 × 32 = 3.2.
    EXPECT_DOUBLE_EQ(view.trackRect().height(), 5);
    EXPECT_DOUBLE_EQ(view.trackRect().y(), 3.2);
}

TEST(DockProgressView, SegmentNeverDrawsOutsideTheTrack)
{
    for (const qreal phase : {0.0, 0.02, 0.5, 0.98, 0.999}) {
        DockProgressView view(QSizeF(128, 128));
        view.phase = phase;
        const QImage image = view.image();
        // The track in image rows (top-left origin), widened by the outline's half width and
        // antialiasing; nothing may be painted outside it when there is no icon.
        const QRectF track = view.trackRect();
        // trackRect counts y from the bottom, so it is flipped: for 128, bottom 19.84 becomes row
        // 108.16, and 1.5 points are added on every side.
        const QRectF allowed(track.x() - 1.5, 128 - track.bottom() - 1.5, track.width() + 3, track.height() + 3);
        int outside = 0;
        int whiteInside = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Pixel centres are tested, and a pixel counts only if it has any coverage.
                if (!allowed.contains(QPointF(x + 0.5, y + 0.5)) && pixel.alpha() != 0)
                    ++outside;
                if (pixel.alpha() == 255 && pixel.red() > 240)
                    ++whiteInside;
            }
        }
        EXPECT_EQ(outside, 0) << "phase " << phase;
        // Near the ends the segment is clipped away by the track, so the white count is checked
        // only mid-sweep.
        if (phase == 0.5) {
            EXPECT_GT(whiteInside, 100) << "the segment shows in the middle of a sweep";
        }
    }
}

TEST(DockProgressView, DrawsTheIconUnderTheBar)
{
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(Qt::red);
    DockProgressView view(QSizeF(128, 128));
    view.icon = QIcon(QPixmap::fromImage(red));
    const QImage image = view.image();
    // Row 40 lies far above the track band (about rows 108 to 121), so the icon shows there
    // unchanged.
    EXPECT_EQ(image.pixelColor(64, 40), QColor(Qt::red));
    // Under the track the icon is darkened by the black capsule.
    const QColor underTrack = image.pixelColor(20, 128 - 16);
    EXPECT_LT(underTrack.red(), 120);
}

TEST(DockProgressController, ShowsTheBarWhileBusyAndRestoresTheTile)
{
    AppModelHarness harness;
    RecordingTile tile;
    DockProgressView original(QSizeF(128, 128));
    tile.view = &original;
    // The hour-long duration leaves the ticks to the explicit advance() calls below.
    DockProgressController controller(*harness.model, tile, QIcon(), std::chrono::hours(1));
    EXPECT_EQ(tile.displays, 0) << "the first value, false, changes nothing";
    EXPECT_FALSE(controller.isAnimating());

    harness.loadAndAwaitCall();
    ASSERT_TRUE(harness.model->busy());
    EXPECT_TRUE(controller.isAnimating());
    // While busy, the tile shows the controller's own progress view.
    EXPECT_EQ(tile.view, &controller.progressView());
    EXPECT_DOUBLE_EQ(controller.progressView().phase, 0) << "the sweep starts at the left";
    EXPECT_EQ(controller.progressView().size(), QSizeF(128, 128));
    const int shownAt = tile.displays;

    for (int tick = 0; tick < 19; ++tick)
        controller.advance();
    // Each tick adds 0.055 and wraps at 1: 19 × 0.055 = 1.045, shown as 0.045.
    EXPECT_NEAR(controller.progressView().phase, 19 * 0.055 - 1, 1e-9) << "the phase stays in [0, 1)";
    EXPECT_EQ(tile.displays, shownAt + 19);

    harness.cloud.succeed(0, {QStringLiteral("A blue square."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return !harness.model->busy(); }));
    EXPECT_FALSE(controller.isAnimating());
    EXPECT_EQ(tile.view, &original) << "the tile shows exactly what it showed before";
    const int endedAt = tile.displays;
    controller.advance();
    EXPECT_EQ(tile.displays, endedAt) << "a late tick does nothing";
}

TEST(DockProgressController, BusyRepeatedKeepsOneBarAndItsPhase)
{
    AppModelHarness harness;
    RecordingTile tile;
    // This tile starts with no content view, unlike the test above.
    DockProgressController controller(*harness.model, tile, QIcon(), std::chrono::hours(1));
    harness.loadAndAwaitCall();
    // One tick moves the phase off 0, so a restarted sweep would show.
    controller.advance();
    const qreal phase = controller.progressView().phase;
    const int shownAt = tile.displays;
    // The model announces busy again (the load's preparation, then its generation).
    Q_EMIT harness.model->busyChanged();
    Q_EMIT harness.model->busyChanged();
    EXPECT_TRUE(controller.isAnimating());
    // Repeated busy signals neither redraw the tile nor reset the phase.
    EXPECT_EQ(tile.displays, shownAt);
    EXPECT_DOUBLE_EQ(controller.progressView().phase, phase);
    harness.cloud.succeed(0, {QStringLiteral("A blue square."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return !harness.model->busy(); }));
    EXPECT_EQ(tile.view, nullptr) << "no content view: the plain application icon";
}

TEST(ApplicationDockTile, AnnouncesProgressOnTheLauncherEntryAndRestoresTheIcon)
{
    // A desktop-file name of this process's own, so no other test's announcement can be taken for ours.
    const QString desktopFile
        = QStringLiteral("com.quintavell.Pictoquill.Test%1.desktop").arg(QCoreApplication::applicationPid());
    LauncherEntry entry(desktopFile);
    EXPECT_EQ(entry.applicationURI(), QStringLiteral("application://") + desktopFile);
    LauncherEntryListener listener(entry.applicationURI());
    ASSERT_TRUE(listener.listen());

    QList<QIcon> icons;
    // The clock the tile reads; moving it by hand sets the elapsed time behind each progress
    // value.
    qint64 now = 1'000;
    const QIcon applicationIcon(QStringLiteral(":/AppIcon.svg"));
    ApplicationDockTile tile(
        applicationIcon, std::move(entry), [&icons](const QIcon& icon) { icons.append(icon); }, [&now] { return now; });
    DockProgressView view(QSizeF(tile.size()));
    view.icon = applicationIcon;
    view.phase = 0.25;
    tile.setContentView(&view);
    tile.display();
    ASSERT_EQ(icons.size(), 1);
    EXPECT_EQ(tile.lastImage().size(), QSize(128, 128));
    EXPECT_EQ(
        icons.first().pixmap(128).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), tile.lastImage())
        << "the windows show the drawn image";
    // Fifteen seconds in, the entry's progress reads 0.5, as the second update shows below.
    now += 15'000;
    tile.display();
    tile.setContentView(nullptr);
    tile.display();
    // display() with no content view does not post the idle icon at once; it arrives on a later
    // event-loop turn, which waitUntil supplies.
    EXPECT_EQ(icons.size(), 2) << "the idle icon waits for the next turn";
    ASSERT_TRUE(waitUntil([&] { return icons.size() == 3; }));
    EXPECT_EQ(icons.last().cacheKey(), applicationIcon.cacheKey()) << "the original icon comes back";
    EXPECT_FALSE(tile.lastProgress().has_value());

    // Bus messages arrive asynchronously; in order they are progress 0.0 with the entry visible,
    // then 0.5, then the entry hidden.
    ASSERT_TRUE(waitUntil([&] { return listener.updates.size() >= 3; }));
    EXPECT_EQ(listener.updates[0].value(QStringLiteral("progress-visible")), QVariant(true));
    EXPECT_DOUBLE_EQ(listener.updates[0].value(QStringLiteral("progress")).toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(listener.updates[1].value(QStringLiteral("progress")).toDouble(), 0.5);
    EXPECT_EQ(listener.updates[2].value(QStringLiteral("progress-visible")), QVariant(false));
}

// Loading an image and then describing it are two busy periods with an idle moment between
// them in one turn of the event loop: the entry shows one progress across both.
TEST(ApplicationDockTile, OneProgressAdvancesSteadilyAcrossABriefIdleMoment)
{
    const QString desktopFile
        = QStringLiteral("com.quintavell.Pictoquill.Steady%1.desktop").arg(QCoreApplication::applicationPid());
    LauncherEntry entry(desktopFile);
    LauncherEntryListener listener(entry.applicationURI());
    ASSERT_TRUE(listener.listen());
    qint64 now = 0;
    ApplicationDockTile tile(
        QIcon(), std::move(entry), [](const QIcon&) {}, [&now] { return now; });
    DockProgressView view(QSizeF(tile.size()));

    QList<double> shown;
    // Each tick shows the view, records the entry's progress and moves the clock 100 ms on.
    const auto busyFor = [&](int ticks, qreal phaseStart) {
        for (int tick = 0; tick < ticks; ++tick) {
            // The drawn bar's phase sweeps round again and again; the entry's progress does not.
            view.phase = std::fmod(phaseStart + 0.3 * tick, 1.0);
            tile.setContentView(&view);
            tile.display();
            shown.append(*tile.lastProgress());
            now += 100;
        }
    };
    busyFor(20, 0.0);
    // Idle and busy again in the same turn, so the deferred idle never takes effect.
    tile.setContentView(nullptr);
    tile.display();
    busyFor(300, 0.0); // the same turn: generation begins
    for (qsizetype index = 1; index < shown.size(); ++index)
        ASSERT_GT(shown[index], shown[index - 1]) << "at tick " << index;
    EXPECT_LT(shown.last(), 1.0);
    // 320 ticks at 100 ms from time 0 put the last one at 31 900 ms, so progress counts from the
    // first busy period across the gap.
    EXPECT_NEAR(shown.last(), ApplicationDockTile::progressAfter(std::chrono::milliseconds(31'900)), 1e-12);

    // A real end: the entry hides, and the next busy period starts from nothing.
    tile.setContentView(nullptr);
    tile.display();
    // The hide lands only on a later turn, which waitUntil provides.
    ASSERT_TRUE(waitUntil([&] { return !tile.lastProgress().has_value(); }));
    busyFor(1, 0.0);
    EXPECT_DOUBLE_EQ(shown.last(), 0.0);

    // 320 progress updates, one hide and one new progress make 322.
    ASSERT_TRUE(waitUntil([&] { return listener.updates.size() >= 322; }));
    qsizetype hidden = 0;
    for (const QVariantMap& update : std::as_const(listener.updates))
        hidden += update.value(QStringLiteral("progress-visible")) == QVariant(false) ? 1 : 0;
    EXPECT_EQ(hidden, 1) << "the brief idle moment never hides the progress";
}
