// Renders each main state of the main window, in a light and a dark palette, to PNG files in
// the folder given as the only argument. Run by scripts/screenshots under Xvfb.

#include "ViewHarness.h"

#include "DescriptionReviewView.h"
#include "DisclosureButton.h"
#include "PurposeGuidance.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QMimeData>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

void settle(int milliseconds = 200)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window as tall as its content, so nothing of a state is cut off.
void fitHeight(ViewHarness& h)
{
    settle(50);
    const QWidget* column = h.window.findChild<QWidget*>(QStringLiteral("column"));
    const int height = column ? column->sizeHint().height() : 0;
    h.window.resize(h.window.width(), qMax(700, height));
    settle();
}

bool save(const QImage& image, const QString& path)
{
    if (!image.save(path)) {
        std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The sheet over the dimmed window, as a window-modal dialog is seen on most desktops.
QImage composeSheet(const QImage& window, const QImage& sheet)
{
    QImage result = window.copy();
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(result.rect(), QColor(0, 0, 0, 70));
    const qreal ratio = window.devicePixelRatio();
    const QSizeF sheetSize = QSizeF(sheet.size()) / sheet.devicePixelRatio();
    const QPointF origin((window.width() / ratio - sheetSize.width()) / 2, 40);
    for (int i = 12; i > 0; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 6));
        painter.drawRoundedRect(QRectF(origin, sheetSize).adjusted(-i, -i + 6, i, i + 6), 10 + i, 10 + i);
    }
    QPainterPath clip;
    clip.addRoundedRect(QRectF(origin, sheetSize), 10, 10);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(origin, sheetSize), sheet);
    return result;
}

using State = std::function<void(ViewHarness&)>;

void answer(ViewHarness& h, ImageDescription description)
{
    h.cloud.succeed(h.cloud.calls.size() - 1, std::move(description));
    waitUntil([&] { return !h.model->busy(); });
}

const QString harbourText = QStringLiteral(
    "A small sailboat rests on calm water in a harbour at dusk, its white sail lit by a low orange sun "
    "behind dark hills.");

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ViewScreenshots <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QApplication::setStyle(QStringLiteral("Fusion"));
    // GNOME's interface font, when installed, stands in for the desktop's.
    if (QFontDatabase::families().contains(QStringLiteral("Cantarell")))
        QApplication::setFont(QFont(QStringLiteral("Cantarell"), 11));

    const QList<std::pair<QString, State>> states {
        {QStringLiteral("empty"), [](ViewHarness&) {}},
        {QStringLiteral("dragging"),
            [](ViewHarness& h) {
                QMimeData data;
                data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/harbour.png"))});
                QDragEnterEvent enter(QPoint(200, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(h.view, &enter);
            }},
        {QStringLiteral("generating"),
            [](ViewHarness& h) {
                h.model->setContext(QStringLiteral("A travel blog post about sailing the Salish Sea"));
                h.loadAndAwaitCall(1, pngOf(harbourPicture()));
            }},
        {QStringLiteral("described"),
            [](ViewHarness& h) {
                h.model->setContext(QStringLiteral("A travel blog post about sailing the Salish Sea"));
                h.model->load(pngOf(harbourPicture()), QStringLiteral("harbour-at-dusk.png"));
                waitUntil([&] { return h.cloud.calls.size() == 1; });
                answer(h, {harbourText, {}, false});
            }},
        {QStringLiteral("chart"),
            [](ViewHarness& h) {
                h.model->setPurpose(ImagePurpose::chart);
                h.model->setIncludeExplanation(true);
                h.view->purposeGuidance()->setExpanded(true);
                h.model->load(pngOf(chartPicture()), QStringLiteral("quarterly-sign-ups.png"));
                waitUntil([&] { return h.cloud.calls.size() == 1; });
                answer(h,
                    {QStringLiteral("Bar chart: sign-ups more than doubled over the year, from 42 to 96 thousand."),
                        QStringLiteral("Quarterly sign-ups in thousands: Q1 42, Q2 58, Q3 71, Q4 96. Each quarter "
                                       "grew on the one before; the largest rise came in the fourth quarter."),
                        false});
                h.child<DisclosureButton>(QStringLiteral("explanationDisclosure"))->setChecked(true);
            }},
        {QStringLiteral("decorative"),
            [](ViewHarness& h) {
                h.model->load(pngOf(harbourPicture()), QStringLiteral("divider-waves.png"));
                waitUntil([&] { return h.cloud.calls.size() == 1; });
                answer(h, {harbourText, {}, false});
                h.model->useDecorativeAltText();
                h.view->purposeGuidance()->setExpanded(true);
            }},
        {QStringLiteral("error"),
            [](ViewHarness& h) {
                h.keys.clear();
                h.model->load(pngOf(harbourPicture()), QStringLiteral("harbour-at-dusk.png"));
                waitUntil([&] { return h.model->error().has_value(); });
            }},
    };

    const QList<std::pair<QString, QPalette>> schemes {
        {QStringLiteral("light"), lightPalette()}, {QStringLiteral("dark"), darkPalette()}};
    bool ok = true;
    for (const auto& [scheme, palette] : schemes) {
        QApplication::setPalette(palette);
        for (const auto& [name, state] : states) {
            ViewHarness h;
            h.view->setReduceMotion(true);
            h.window.show();
            settle(50);
            state(h);
            fitHeight(h);
            ok &= save(h.window.grab().toImage(), folder.filePath(name + u'-' + scheme + QStringLiteral(".png")));
        }

        // The review sheet over the window.
        ViewHarness h;
        h.view->setReduceMotion(true);
        h.window.show();
        h.model->load(pngOf(harbourPicture()), QStringLiteral("harbour-at-dusk.png"));
        waitUntil([&] { return h.cloud.calls.size() == 1; });
        answer(h, {harbourText, {}, false});
        h.model->generate();
        waitUntil([&] { return h.cloud.calls.size() == 2; });
        answer(h,
            {QStringLiteral("A lone sailboat with a white sail floats in a quiet harbour as the sun sets behind "
                            "low hills, its light reflected on the water."),
                {}, false});
        fitHeight(h);
        DescriptionReviewView* sheet = h.view->reviewSheet();
        if (!sheet) {
            std::fprintf(stderr, "screenshots: no review sheet\n");
            return 1;
        }
        settle();
        ok &= save(composeSheet(h.window.grab().toImage(), sheet->grab().toImage()),
            folder.filePath(QStringLiteral("review-sheet-") + scheme + QStringLiteral(".png")));
    }
    return ok ? 0 : 1;
}
