/*
 * Remembers whether each listed device is present and signals the changes it finds, prompted by
 * folder events instead of constant polling. watch() takes a new list, records the present state
 * without a signal and sets the folder watches. From then on a folder event, or a tick of the
 * fallback timer, renews the watches and then compares each device with what present_ holds.
 */
#include "device_watch.h"

#include <QFileInfo>
#include <sys/stat.h>

namespace tqx::station {

namespace {

bool isNetworkPort(const QString& device) {
    return device.contains(QStringLiteral("://"));
}

} // namespace

DeviceWatch::DeviceWatch(QObject* parent) : QObject(parent) {
    fallback_.setInterval(1000);
    connect(&fallback_, &QTimer::timeout, this, [this] {
        rewatchFolders(); // a folder may have appeared meanwhile
        recheck();
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        rewatchFolders(); // a folder removed and made again is watched afresh
        recheck();
    });
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { recheck(); });
}

bool DeviceWatch::presentNow(const QString& device) {
    if (isNetworkPort(device)) {
        return true;
    }
    struct stat st {};
    // stat() follows links, so a link left behind by a device that has gone counts as absent.
    return !device.isEmpty() && ::stat(QFile::encodeName(device).constData(), &st) == 0;
}

void DeviceWatch::watch(const QStringList& devices) {
    devices_ = devices;
    present_.clear();
    for (const QString& d : devices_) {
        present_.insert(d, presentNow(d));
    }
    const QStringList watched = watcher_.directories() + watcher_.files();
    // Qt prints a warning when removePaths() is given an empty list, as it would be on the first
    // call.
    if (!watched.isEmpty()) {
        watcher_.removePaths(watched);
    }
    rewatchFolders();
}

void DeviceWatch::rewatchFolders() {
    bool unwatched = false;
    const QStringList already = watcher_.directories() + watcher_.files();
    for (const QString& d : devices_) {
        if (isNetworkPort(d)) {
            continue;
        }
        const QFileInfo info(d);
        const QString folder = info.absolutePath();
        // addPath() fails for a folder that does not exist yet; one such folder is enough to keep
        // the one-second timer running.
        if (!already.contains(folder) && !watcher_.addPath(folder)) {
            unwatched = true;
        }
        // A link's target can go while the link stays (a closed pseudo-terminal): watch the
        // folder of what it points to as well.
        if (info.isSymLink()) {
            const QString target = QFileInfo(info.symLinkTarget()).absolutePath();
            if (!already.contains(target) && QFileInfo::exists(target)) {
                watcher_.addPath(target);
            }
        }
    }
    if (unwatched && !fallback_.isActive()) {
        fallback_.start();
    } else if (!unwatched && fallback_.isActive()) {
        fallback_.stop();
    }
}

void DeviceWatch::recheck() {
    for (const QString& d : devices_) {
        const bool now = presentNow(d);
        if (present_.value(d, false) != now) {
            // Stored before the signal, so that a receiver that asks isPresent() gets the new
            // state.
            present_.insert(d, now);
            emit presenceChanged(d, now);
        }
    }
}

} // namespace tqx::station
