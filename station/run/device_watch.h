// Tells when serial devices come and go, without burning CPU: the folder that holds each
// device (or its stable link) is watched through inotify (QFileSystemWatcher), and a change
// there re-checks the devices in it. Where a folder cannot be watched (it does not exist yet,
// as /dev/serial/by-id before the first adapter is plugged in), the device is checked once a
// second instead. A network port (rfc2217://, socket://) counts as always present.
#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <vector>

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
    // What a change needs of each device, worked out once: a folder event re-checks every
    // device, and a station's sixty-four devices may all go within a second.
    struct Device {
        QString name;
        QByteArray path; // for the system calls; empty for a network port or an empty name
        bool network = false;
    };
    // Watches the folders again and re-checks every device; tells changes when `tell`.
    void refresh(bool tell);

    QFileSystemWatcher watcher_;
    QTimer fallback_; // once a second, only while some folder cannot be watched
    std::vector<Device> devices_;
    QStringList folders_; // that hold the devices, each once
    QHash<QString, bool> present_;
};

} // namespace tqx::station
