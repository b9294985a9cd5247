// The help hook: our own help window, a non-modal browser placed beside the main window,
// showing the help document that ships with the program. A missing document is said
// in the help window itself; nothing is thrown.
#pragma once

#include <QString>
#include <QTextBrowser>

namespace tqx {

inline constexpr char kHelpFileName[] = "tqxload-help.html";

// Where the help document is: beside the running executable, else in the installed
// share/tqxload/ folder; the path beside the executable when neither holds it.
QString helpFilePath();

class THelpWindow : public QTextBrowser {
    Q_OBJECT
public:
    explicit THelpWindow(QWidget* parent = nullptr);
    // Loads the document afresh (it may have been installed meanwhile) at the topic's anchor.
    void showTopic(const QString& topic);

protected:
    // The document as stored, with the settings file and trace folder of this run where it
    // holds the mark <!--files-in-force-->.
    QVariant loadResource(int type, const QUrl& name) override;
};

// Opens (or raises) the help window at topic. The window has no parent, so that it stays
// usable while a window-modal dialog is open, but it is owned by requester's top-level
// window and goes with it. Without activate it opens behind the focus, which stays where it
// was. Returns the window, or null without a requester.
THelpWindow* ShowHelpTopic(QWidget* requester, const QString& topic, bool activate = true);

} // namespace tqx
