// Tells when serial devices come and go, without burning CPU: the folder that holds each
// device (or its stable link) is watched through inotify (QFileSystemWatcher), and a change
// there re-checks the devices in it. Where a folder cannot be watched (it does not exist yet,
// as /dev/serial/by-id before the first adapter is plugged in), the device is checked once a
// second instead. A network port (rfc2217://, socket://) counts as always present.
#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace tqx::station {

class DeviceWatch : public QObject {
    Q_OBJECT
public:
    explicit DeviceWatch(QObject* parent = nullptr);

    // Watches these devices from now on (the previous list is dropped).
    void watch(const QStringList& devices);
    bool isPresent(const QString& device) const { return present_.value(device, false); }
    // Present now, judged directly (a device that is a path exists, following links).
    static bool presentNow(const QString& device);

signals:
    void presenceChanged(const QString& device, bool present);

private:
    void recheck();
    void rewatchFolders();

    QFileSystemWatcher watcher_;
    QTimer fallback_; // once a second, only while some folder cannot be watched
    QStringList devices_;
    QHash<QString, bool> present_;
};

} // namespace tqx::station
