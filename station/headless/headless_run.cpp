/*
 * Runs a station from the command line: it connects the station's signals to printed lines, starts
 * the loads, sits in the event loop until the work is done or an interrupt stops it, then prints a
 * summary and works out the exit status. With `once` the loop ends when the station falls idle; in
 * Auto it ends at idle only after an interrupt. The station's own counters, read after the loop,
 * supply the totals.
 */
#include "headless/headless_run.h"

#include "config/station_options.h"
#include "headless/headless_console.h"
#include "process/interrupt_watch.h"
#include "run/station_shipping.h"
#include "text/safe_text.h"

#include <QCoreApplication>

namespace tqx::station {

namespace {

// One line for a script to read: a message's own line ends become spaces, and whatever else
// could disturb a terminal is escaped.
QString oneLine(const QString& text) {
    QString flat = text;
    // A CR LF pair becomes two spaces here, which simplified() then makes into one.
    flat.replace(u'\r', u' ').replace(u'\n', u' ');
    return safeText(flat.simplified());
}

} // namespace

QString headlessResultLine(const SlotStatus& s, const QString& logPath) {
    // One decimal is kept: 7249 ms reads "7.2".
    const QString seconds = QString::number(double(s.elapsedMs) / 1000.0, 'f', 1);
    const QString name = oneLine(s.config.name);
    QString line;
    switch (s.state) {
    case SlotState::Confirmed:
        // Both values go into one arg() call, which fills the places in a single pass: a slot name
        // that itself holds "%2" is left as it is.
        line = QStringLiteral("%1: confirmed in %2 s").arg(name, seconds);
        break;
    case SlotState::Stopped:
        line = QStringLiteral("%1: stopped after %2 s").arg(name, seconds);
        break;
    // Whatever is neither confirmed nor stopped reads as failed, with the slot's message as the
    // reason.
    default:
        line = QStringLiteral("%1: failed: %2").arg(name, oneLine(s.message));
        break;
    }
    // These additions do not depend on the state, so even a confirmed line can carry both, the
    // record problem first.
    if (!s.recordProblem.isEmpty()) {
        line += QStringLiteral(", but its record could not be written to %1: %2")
                    .arg(oneLine(logPath), oneLine(s.recordProblem));
    }
    if (!s.traceProblem.isEmpty()) {
        line += QStringLiteral(", but its trace is missing: %1").arg(oneLine(s.traceProblem));
    }
    return line;
}

int runHeadless(Station& station, bool once, StationShipping* shipping) {
    HeadlessConsole console(station.logPath());
    // Checked before anything is connected or started, so a refused log ends the run without a
    // load.
    if (!station.logProblem().isEmpty()) {
        console.err(QStringLiteral("tqxload-station: ") + station.logRefusal());
        return kExitUsage;
    }
    QObject::connect(&station, &Station::loadFinished, &station,
                     [&station, &console](int index, const SlotLoadResult&) {
                         // The text comes from the slot's status as it stands when the signal
                         // arrives, not from the result passed along.
                         console.out(headlessResultLine(station.slot(index), station.logPath()));
                     });
    QObject::connect(&station, &Station::problem, &station,
                     [&console](const QString& text) { console.err(text); });

    // What each load takes, told when it changes: a recall reads "... recalled".
    QString toldRelease;
    QObject::connect(&station, &Station::releaseChanged, &station,
                     [&station, &console, &toldRelease] {
                         // Relies on a release being in force whenever this signal is sent, as the
                         // pointer is not tested.
                         const ReleaseInForce& release = *station.releaseInForce();
                         QString line = QStringLiteral("Release in force: ") + release.text();
                         if (!release.unreachable.isEmpty()) {
                             line += QStringLiteral(" (the central record cannot be reached: %1)")
                                         .arg(release.unreachable);
                         }
                         // The note about the central record is part of the comparison, so losing
                         // or regaining contact prints a new line, while a repeated signal with
                         // the same text prints nothing.
                         if (line != toldRelease) {
                             toldRelease = line;
                             console.out(oneLine(line));
                         }
                     });

    // Declared before the interrupt watch, whose callback refers to it: the watch is then
    // destroyed first.
    bool stopping = false;
    const InterruptWatch interrupts([&station, &stopping] {
        // Set before stopAll(), so that an idle signal sent during that call already finds it true
        // and ends an Auto run.
        stopping = true;
        station.stopAll();
        // With no load running there may be no idle signal to wait for, so the loop is ended
        // directly.
        if (!station.anyLoading()) {
            QCoreApplication::quit();
        }
    });

    int absent = 0;
    if (once) {
        for (int i = 0; i < station.slotCount(); ++i) {
            if (!station.slot(i).present) {
                ++absent;
                console.err(QStringLiteral("%1: no device at %2; not loaded.")
                                .arg(oneLine(station.slot(i).config.name),
                                     oneLine(station.slot(i).config.device)));
            }
        }
        if (station.loadAll() == 0) {
            // With three slots and three absent the first text is chosen; with one of them absent,
            // the second. A station with no slots also gets the first, as 0 equals 0.
            console.err(absent == station.slotCount()
                            ? QStringLiteral("No slot's device is present; nothing was loaded.")
                            : QStringLiteral("No load could start (see above); nothing was "
                                             "loaded."));
            return 1;
        }
        QObject::connect(&station, &Station::idle, qApp, &QCoreApplication::quit);
    } else {
        // Between units Auto falls idle as a matter of course, so idle ends the run only once an
        // interrupt has come.
        QObject::connect(&station, &Station::idle, qApp, [&stopping] {
            if (stopping) {
                QCoreApplication::quit();
            }
        });
        station.setAuto(true);
    }
    QCoreApplication::exec();

    const int confirmed = station.confirmedCount();
    // Here every load that did not confirm is told as failed, as the exit status has it.
    const int failed =
        station.failedCount() + station.stoppedCount() + station.fileProblemLoadCount();
    QString summary = QStringLiteral("%1 confirmed, %2 failed").arg(confirmed).arg(failed);
    // Absent devices are counted only with `once`; in Auto this stays 0 and so cannot affect the
    // exit status.
    if (absent > 0) {
        summary += QStringLiteral(", %1 not present").arg(absent);
    }
    // Nobody is told "confirmed" about a load that left no record or no trace without hearing
    // that too.
    if (const QString unrecorded = station.unrecordedSummary(); !unrecorded.isEmpty()) {
        summary += QStringLiteral(", but ") + unrecorded;
    }
    if (const QString untraced = station.untracedSummary(); !untraced.isEmpty()) {
        summary += QStringLiteral(", but ") + untraced;
    }
    if (shipping) {
        // The status is read after finish(), so that the count covers what is still waiting once
        // shipping has ended.
        shipping->finish();
        if (const ShipStatus& status = shipping->status(); status.waiting > 0) {
            summary += QStringLiteral("; %1 record(s) wait in %2 for the central record (%3) and "
                                      "are sent by the next run or by tqxload-ship")
                           .arg(status.waiting)
                           .arg(station.logPath(), status.problem.isEmpty()
                                                       ? QStringLiteral("not sent yet")
                                                       : status.problem);
        }
    }
    console.out(summary);
    // A slot left unloaded, or a load left unrecorded or untraced, is not a success either.
    return failed == 0 && absent == 0 && station.unrecordedCount() == 0 &&
                   station.untracedCount() == 0
               ? 0
               : 1;
}

} // namespace tqx::station
