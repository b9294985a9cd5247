#include "help_window.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <algorithm>

namespace tqx {

QString helpFilePath() {
    return QCoreApplication::applicationDirPath() + u'/' + QLatin1String(kHelpFileName);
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
        setSource(QUrl());
        setHtml(QStringLiteral("<h2>Help is not available</h2>"
                               "<p>The help file <b>%1</b> could not be found or read.</p>"
                               "<p>It belongs in the same folder as the program. Reinstall the "
                               "utility, or copy <b>%2</b> into that folder. The utility itself "
                               "works without it.</p>")
                    .arg(path.toHtmlEscaped(), QLatin1String(kHelpFileName)));
        return;
    }
    QUrl url = QUrl::fromLocalFile(info.absoluteFilePath());
    url.setFragment(topic);
    if (source().adjusted(QUrl::RemoveFragment) == url.adjusted(QUrl::RemoveFragment))
        reload();
    setSource(url);
    scrollToAnchor(topic);
}

namespace {

// Deletes the parentless help window together with the window that owns it.
class HelpWindowOwner : public QObject {
public:
    explicit HelpWindowOwner(QObject* parent) : QObject(parent) {
        setObjectName(QStringLiteral("HelpWindowOwner"));
    }
    ~HelpWindowOwner() override { delete window; }
    QPointer<THelpWindow> window;
};

// Beside the owner: to its right when the screen has room, else to its left, else on top.
void placeBeside(QWidget* help, const QWidget* owner) {
    const QRect frame = owner->frameGeometry();
    const QScreen* screen = owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QSize size = help->frameGeometry().size();
    int x = frame.right() + 8;
    if (x + size.width() > avail.right())
        x = frame.left() - 8 - size.width();
    if (x < avail.left())
        x = avail.right() - size.width();
    const int y =
        std::clamp(frame.top(), avail.top(), std::max(avail.top(), avail.bottom() - size.height()));
    help->move(std::max(x, avail.left()), y);
}

} // namespace

THelpWindow* ShowHelpTopic(QWidget* requester, const QString& topic) {
    if (!requester)
        return nullptr;
    QWidget* owner = requester;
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
    help->show();
    help->raise();
    return help;
}

} // namespace tqx
