#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QLabel placeholder("TQX520 Firmware Load Utility");
    placeholder.show();
    return app.exec();
}
