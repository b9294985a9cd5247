/*
 * Finds the help document, shows it in a browser window and keeps one such window for each
 * top-level window that asks. ShowHelpTopic looks up or creates the window through a small owner
 * object, showTopic loads the document or a substitute page, and loadResource fills in this run's
 * file locations as the document is read. Only a newly made window is placed; later calls leave it
 * where the person has put it.
 */
#include "help_window.h"

#include "settings/file_locations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTextDocument>
#include <QUrl>
#include <algorithm>

namespace tqx {

QString helpFilePath() {
    return helpDocumentPath(QLatin1String(kHelpFileName));
}

THelpWindow::THelpWindow(QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("HelpWindow"));
    setWindowTitle(QStringLiteral("TQX520 Firmware Load Utility Help"));
    setOpenExternalLinks(true);
    resize(560, 600);
}

void THelpWindow::showTopic(const QString& topic) {
    const QString path = helpFilePath();
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        // With the source emptied, a later call that does find the file sees a different source
        // and loads it in the ordinary way.
        setSource(QUrl());
        setHtml(QStringLiteral("<h2>Help is not available</h2>"
                               "<p>The help file <b>%1</b> could not be found or read.</p>"
                               "<p>It belongs in the same folder as the program, or in the "
                               "installed <b>share/tqxload</b> folder. Reinstall the utility, or "
                               "copy <b>%2</b> beside the program. The utility itself works "
                               "without it.</p>")
                    .arg(path.toHtmlEscaped(), QLatin1String(kHelpFileName)));
        return;
    }
    QUrl url = QUrl::fromLocalFile(info.absoluteFilePath());
    url.setFragment(topic);
    // setSource does not load a document again when only the anchor differs, so a file already on
    // show needs an explicit reload to pick up changes on disk.
    if (source().adjusted(QUrl::RemoveFragment) == url.adjusted(QUrl::RemoveFragment))
        reload();
    setSource(url);
    scrollToAnchor(topic);
}

QVariant THelpWindow::loadResource(int type, const QUrl& name) {
    QVariant resource = QTextBrowser::loadResource(type, name);
    // Images, style sheets and failed loads pass through untouched; only HTML that was found is
    // edited.
    if (type != QTextDocument::HtmlResource || !resource.isValid())
        return resource;
    QString html = resource.typeId() == QMetaType::QByteArray
                       ? QString::fromUtf8(resource.toByteArray())
                       : resource.toString();
    const FileLocations& where = fileLocations();
    html.replace(QLatin1String("<!--files-in-force-->"),
                 QStringLiteral("<p>On this computer the settings file is <code>%1</code> and "
                                "the trace files go to <code>%2</code>.</p>")
                     .arg(where.settingsFile.toHtmlEscaped(), where.traceFolder.toHtmlEscaped()));
    return html;
}

namespace {

// Deletes the parentless help window together with the window that owns it.
class HelpWindowOwner : public QObject {
public:
    explicit HelpWindowOwner(QObject* parent) : QObject(parent) {
        setObjectName(QStringLiteral("HelpWindowOwner"));
    }
    // The QPointer turns null if the window has been destroyed already, and deleting null does
    // nothing.
    ~HelpWindowOwner() override { delete window; }
    QPointer<THelpWindow> window;
};

// Beside the owner, on the side with more room, narrowed to that room when it is enough to
// read; on a screen too small for that, at the screen's right edge.
void placeBeside(QWidget* help, const QWidget* owner) {
    constexpr int kGap = 8;
    constexpr int kMinWidth = 280;
    const QRect frame = owner->frameGeometry();
    const QScreen* screen = owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // What the window frame adds to the width: resize() takes the inner width, move() the outer
    // corner.
    const int decoration = help->frameGeometry().width() - help->width();
    const int rightRoom = avail.right() - frame.right() - kGap - decoration;
    const int leftRoom = frame.left() - avail.left() - kGap - decoration;
    const int height = std::min(help->height(), avail.height() - 40);
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    const int y =
        std::clamp(frame.top(), avail.top(), std::max(avail.top(), avail.bottom() - height));
    // Example without decoration: on a screen 1920 wide, an owner spanning 210 to 704 leaves 1919
    // - 704 - 8 = 1207 on the right and 202 on the left, so a help window 560 wide keeps its width
    // and goes to x = 712.
    if (std::max(rightRoom, leftRoom) >= kMinWidth) {
        const bool right = rightRoom >= leftRoom;
        const int width = std::min(help->width(), right ? rightRoom : leftRoom);
        help->resize(width, height);
        help->move(right ? frame.right() + kGap : frame.left() - kGap - width - decoration, y);
        return;
    }
    help->resize(std::min(help->width(), avail.width()), height);
    help->move(std::max(avail.left(), avail.right() - help->width() - decoration), y);
}

} // namespace

THelpWindow* ShowHelpTopic(QWidget* requester, const QString& topic, bool activate) {
    if (!requester)
        return nullptr;
    QWidget* owner = requester;
    // Climbs through dialogs too, so a request from a dialog and one from its main window share
    // one help window.
    while (owner->parentWidget())
        owner = owner->parentWidget();
    auto* keeper = owner->findChild<HelpWindowOwner*>(QStringLiteral("HelpWindowOwner"),
                                                      Qt::FindDirectChildrenOnly);
    if (!keeper)
        keeper = new HelpWindowOwner(owner);
    const bool fresh = keeper->window.isNull();
    if (fresh)
        keeper->window = new THelpWindow(nullptr); // deleted by keeper
    THelpWindow* help = keeper->window;
    help->showTopic(topic);
    if (fresh)
        placeBeside(help, owner);
    // Set before show(), which acts on it, and on every call, since an earlier call may have left
    // the other value.
    help->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    help->show();
    if (activate) {
        help->raise();
        help->activateWindow();
    }
    return help;
}

} // namespace tqx
