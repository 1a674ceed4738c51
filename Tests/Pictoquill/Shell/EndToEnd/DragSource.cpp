// Another X11 application dragging one file onto a point of the screen, as a file manager does:
// it presses the pointer on its own window, starts an XDND drag of the file's URL, moves the
// pointer to the target and lets go. The pointer is driven through the X server's XTEST
// extension, so the drop reaches the target by the X11 drag-and-drop protocol alone.
// Usage: pictoquill-drag-source <file> <x> <y>; prints "DRAG copy" or "DRAG none", then serves
// the drop's data until it is terminated.

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <cstdio>

namespace {

xcb_connection_t* connection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// XTEST FakeInput, written out as the protocol has it (the development headers of the xtest
// binding are not needed for one request).
void fakeInput(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0)
{
    static xcb_extension_t xtest {"XTEST", 0};
    struct Request
    {
        uint8_t majorOpcode;
        uint8_t minorOpcode;
        uint16_t length;
        uint8_t type;
        uint8_t detail;
        uint8_t pad0[2];
        uint32_t time;
        xcb_window_t root;
        uint8_t pad1[8];
        int16_t rootX;
        int16_t rootY;
        uint8_t pad2[7];
        uint8_t deviceId;
    } request {};
    static_assert(sizeof(Request) == 36);
    request.type = type;
    request.detail = detail;
    request.root = xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
    request.rootX = x;
    request.rootY = y;
    const xcb_protocol_request_t protocol {2, &xtest, 2 /* FakeInput */, 1};
    iovec parts[4] {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_send_request(connection(), 0, parts + 2, &protocol);
    xcb_flush(connection());
}

constexpr uint8_t buttonPress = 4;
constexpr uint8_t buttonRelease = 5;
constexpr uint8_t motion = 6;

class Source : public QWidget
{
public:
    Source(QString path, QPoint target)
        : m_path(std::move(path))
        , m_target(target)
    {
        setWindowFlag(Qt::X11BypassWindowManagerHint);
        setGeometry(0, 0, 120, 120);
    }

    bool dragged() const { return m_dragged; }

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(m_path)});
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        // Move toward the target in steps, as a hand does, then let go over it.
        auto* steps = new QTimer(this);
        connect(steps, &QTimer::timeout, this, [this, steps, step = 0]() mutable {
            constexpr int count = 12;
            if (++step <= count) {
                const QPoint at = QPoint(60, 60) + (m_target - QPoint(60, 60)) * step / count;
                fakeInput(motion, 0, int16_t(at.x()), int16_t(at.y()));
            } else {
                steps->stop();
                fakeInput(buttonRelease, 1);
            }
        });
        steps->start(40);
        const Qt::DropAction result = drag->exec(Qt::CopyAction);
        m_dragged = true;
        std::printf("DRAG %s\n", result == Qt::CopyAction ? "copy" : "none");
        std::fflush(stdout);
        // The target reads the dropped data from us after the drop, so we stay until ended.
    }

private:
    QString m_path;
    QPoint m_target;
    bool m_dragged = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: pictoquill-drag-source <file> <x> <y>\n");
        return 2;
    }
    Source source(QString::fromLocal8Bit(argv[1]), QPoint(std::atoi(argv[2]), std::atoi(argv[3])));
    source.show();
    // Press on our own window once the server shows it.
    QTimer::singleShot(300, &source, [] {
        fakeInput(motion, 0, 60, 60);
        fakeInput(buttonPress, 1);
    });
    // A drag that never starts is a failure, not a hang; after one, the caller ends us.
    QTimer::singleShot(20'000, &application, [&source] {
        if (source.dragged())
            return;
        std::printf("DRAG none\n");
        std::fflush(stdout);
        QCoreApplication::exit(1);
    });
    return application.exec();
}
