// What a station is set up to do: its slots (name, device, line speed, how to wake the device)
// and the defaults they share. Plain data; the slots file and the command line fill it.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tqx::station {

inline constexpr qint32 kDefaultBaud = 115200;
inline constexpr int kDefaultSettleMs = 1000;

struct SlotConfig {
    QString name;
    QString device;             // anything tqxload-cli --device accepts
    std::optional<qint32> baud; // nothing: the station's
    bool carriageReturnStart = false;

    bool operator==(const SlotConfig&) const = default;
};

// Where each unit's serial comes from: nowhere, a label scanned at the station, or the device's
// banner (through serialFromBanner).
enum class SerialSource { None, Scan, Banner };

struct StationConfig {
    QString firmware;                // the file every slot loads
    QString release;                 // or the product whose current release every slot loads
    qint32 baud = kDefaultBaud;      // for slots that set none
    QString logPath;                 // empty: loads.jsonl in the trace folder
    QString database;                // libpq connection string of the central record, or empty
    QString stationName;             // what the records call this station; empty: the host name
    QString traceFolder;             // empty: beside the station program
    QString settingsFile;            // the loaders' settings file; empty: the usual TQXLoad.ini
    QString slotsFile;               // where the slots came from and are saved to; may be empty
    QStringList trustedKeys;         // release key files each load trusts, besides the site's
    int settleMs = kDefaultSettleMs; // wait after a device appears before loading it
    QString serialFromBanner;        // regular expression finding the unit's serial; or empty
    SerialSource serialSource = SerialSource::None; // Banner whenever serialFromBanner is set
    bool scanThenPlug = false; // a scan goes to the next slot whose unit appears
    bool locked = false;       // the slots file's Locked: firmware and slots are not changed here
    bool setup = false;        // --setup: this run may change them all the same (never saved)
    bool dark = false;         // the station's own dark palette (--dark, Palette=dark)
    bool sound = true;         // the failure and confirmation sounds (Sound=off: none)
    QList<SlotConfig> slotList;

    // Something to load: a firmware file, or a product's releases.
    bool hasFirmware() const { return !firmware.isEmpty() || !release.isEmpty(); }

    bool operator==(const StationConfig&) const = default;
};

} // namespace tqx::station
