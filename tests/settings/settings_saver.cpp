// Saves two sets of the three settings into the file named by its argument, in turn, for
// ever, and says "saved" once the first save is done: the victim of the kill test.
#include "settings/settings_store.h"

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_saver FILE\n");
        return 64;
    }
    tqx::SettingsStore store(QString::fromLocal8Bit(argv[1]));
    const QByteArray a(40000, 'a');
    const QByteArray b(40000, 'b');
    for (unsigned round = 0;; ++round) {
        const bool first = round % 2 == 0;
        store.writeEntries("Settings", {{"Port", first ? "1" : "2"},
                                        {"BaudRate", first ? "38400" : "115200"},
                                        {"Filename", first ? a : b}});
        if (round == 0) {
            std::puts("saved");
            std::fflush(stdout);
        }
    }
}
