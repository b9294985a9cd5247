/*
 * Tracks which listed devices are present and signals changes, using folder events and, where a
 * folder cannot be watched, a one-second timer. watch() prepares each device's path and the list
 * of folders, then has refresh() record the starting state silently. Each later event or tick runs
 * refresh() again, which renews the watches, looks at every device and tells the differences from
 * present_.
 */
#include "run/device_watch.h"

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
    // A folder may have appeared meanwhile, or been removed and made again: each change
    // watches the folders afresh.
    connect(&fallback_, &QTimer::timeout, this, [this] { refresh(true); });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { refresh(true); });
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { refresh(true); });
}

bool DeviceWatch::presentNow(const QString& device) {
    if (isNetworkPort(device)) {
        return true;
    }
    struct stat st {};
    return !device.isEmpty() && ::stat(QFile::encodeName(device).constData(), &st) == 0;
}

void DeviceWatch::watch(const QStringList& devices) {
    devices_.clear();
    folders_.clear();
    present_.clear();
    for (const QString& d : devices) {
        Device device{d, {}, isNetworkPort(d)};
        if (!device.network && !d.isEmpty()) {
            device.path = QFile::encodeName(d);
            const QString folder = QFileInfo(d).absolutePath();
            // Each folder is listed once because addPath() also fails for a path already watched,
            // and refresh() would take that for a folder it cannot watch.
            if (!folders_.contains(folder)) {
                folders_ << folder;
            }
        }
        devices_.push_back(std::move(device));
    }
    const QStringList watched = watcher_.directories() + watcher_.files();
    if (!watched.isEmpty()) {
        watcher_.removePaths(watched);
    }
    refresh(false);
}

void DeviceWatch::refresh(bool tell) {
    bool unwatched = false;
    const QStringList already = watcher_.directories();
    // Folders are watched before the devices are looked at, so that a change just after the look
    // still brings an event.
    for (const QString& folder : std::as_const(folders_)) {
        if (!already.contains(folder) && !watcher_.addPath(folder)) {
            unwatched = true;
        }
    }
    // Gathered here and told after the loop: a receiver then finds present_ up to date for every
    // device, and one that calls watch() does not disturb the walk over devices_.
    QList<std::pair<QString, bool>> changes;
    for (const Device& d : devices_) {
        // An empty name is no network port and has no path, so it stays absent.
        bool now = d.network;
        if (!d.path.isEmpty()) {
            struct stat st {};
            // One lstat() settles a plain device node; only a link needs the second call, stat(),
            // which fails when its target has gone.
            now = ::lstat(d.path.constData(), &st) == 0;
            if (now && S_ISLNK(st.st_mode)) {
                // A link's target can go while the link stays (a closed pseudo-terminal):
                // watch the folder of what it points to as well.
                const QString target = QFileInfo(QFileInfo(d.name).symLinkTarget()).absolutePath();
                if (!already.contains(target) && QFileInfo::exists(target)) {
                    watcher_.addPath(target);
                }
                now = ::stat(d.path.constData(), &st) == 0;
            }
        }
        const auto known = present_.find(d.name);
        // watch() empties present_, so the first look at a name lands here and is not a change.
        if (known == present_.end()) {
            present_.insert(d.name, now);
        } else if (*known != now) {
            *known = now;
            changes.append({d.name, now});
        }
    }
    if (unwatched && !fallback_.isActive()) {
        fallback_.start();
    } else if (!unwatched && fallback_.isActive()) {
        fallback_.stop();
    }
    if (tell) {
        for (const auto& [device, now] : std::as_const(changes)) {
            emit presenceChanged(device, now);
        }
    }
}

} // namespace tqx::station
