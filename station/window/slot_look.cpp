/*
 * Turns a slot's status into what the operator sees: tone, icon and words, plus the colours for
 * them. slotLook decides from the state first and, for an idle slot, from whether a unit is
 * present and needs a scan; trouble with the record or the trace then replaces the detail but
 * leaves the verdict. The text helpers cut messages and device output down to one short line. The
 * colour functions turn a tone into a fixed colour and mix it into the palette's base. Nothing
 * here keeps state, so equal input gives equal output.
 */
#include "window/slot_look.h"

#include "run/failure_advice.h"

#include <QtMath>
#include <cmath>

namespace tqx::station {

namespace {

// Matches the loader's state by its exact name; an unknown or empty one reads as "starting".
QString loadingDetail(const SlotStatus& s) {
    if (s.loaderState == u"lsWaitForPrompt") {
        return QStringLiteral("waking the unit");
    }
    if (s.loaderState == u"lsWaitForSndAck") {
        return QStringLiteral("waiting for the go-ahead");
    }
    if (s.loaderState == u"lsSendingFile") {
        // At 100 percent the file is out but the loader is still in its sending state, so what
        // remains is the unit's answer.
        return s.percent >= 100 ? QStringLiteral("waiting for the unit's answer")
                                : QStringLiteral("sending the file");
    }
    if (s.loaderState == u"lsReady") {
        return QStringLiteral("closing the port");
    }
    return QStringLiteral("starting");
}

// Undoes the sRGB gamma of each channel and then weighs the channels by how bright the eye finds
// them. The weights add up to 1, so white gives 1 and black 0.
double relativeLuminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = c.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

} // namespace

SlotLook slotLook(const SlotStatus& s) {
    // The look is worked out again from a copy with the problem cleared, which ends the recursion
    // after one step. Tone, icon and headline stay those of the real state. If the trace has a
    // problem too, the inner call writes "NO TRACE" and this level overwrites it, so the missing
    // record wins. During a load neither problem is shown.
    if (!s.recordProblem.isEmpty() && s.state != SlotState::Loading) {
        // A load the log does not know of is the thing to mend first, whatever its verdict.
        SlotStatus recorded = s;
        recorded.recordProblem.clear();
        SlotLook look = slotLook(recorded);
        look.detail = QStringLiteral("NOT RECORDED: %1").arg(s.recordProblem);
        // Step and reason go together: only a look with a step, that is a failed slot, gets a
        // reason.
        look.reason = look.step.isEmpty() ? QString() : look.detail;
        return look;
    }
    if (!s.traceProblem.isEmpty() && s.state != SlotState::Loading) {
        SlotStatus traced = s;
        traced.traceProblem.clear();
        SlotLook look = slotLook(traced);
        look.detail = QStringLiteral("NO TRACE: %1").arg(shortReason(s.traceProblem));
        look.reason = look.step.isEmpty() ? QString() : look.detail;
        return look;
    }
    switch (s.state) {
    case SlotState::Loading:
        // The percentage is clamped for display, so a value of 104 shows as 100.
        return {SlotTone::Busy, SlotIcon::Loading,
                QStringLiteral("Loading %1 %").arg(qBound(0, s.percent, 100)), loadingDetail(s)};
    case SlotState::Settling:
        return {SlotTone::Busy, SlotIcon::Starting, QStringLiteral("Unit found"),
                QStringLiteral("starting in a moment")};
    case SlotState::Confirmed:
        return {SlotTone::Good, SlotIcon::Confirmed, QStringLiteral("Confirmed"),
                s.present ? QStringLiteral("done - unplug the unit")
                          : QStringLiteral("unit removed")};
    case SlotState::Failed: {
        // A loader that died says so itself; every other failure says what to do next.
        const bool known = s.outcome && *s.outcome != LoadOutcome::Interrupted;
        const FailureStep step =
            known ? failureStepAfter(*s.outcome, s.unitSaid)
                  : FailureStep{QStringLiteral("Load again"), shortReason(s.message)};
        return {SlotTone::Bad,
                SlotIcon::Failed,
                QStringLiteral("Failed"),
                known ? nextStepAfter(*s.outcome, s.unitSaid) : shortReason(s.message),
                step.step,
                step.reason};
    }
    case SlotState::Stopped:
        return {SlotTone::Attention, SlotIcon::Stopped, QStringLiteral("Stopped"),
                s.message.startsWith(u"the loader did not stop") ? shortReason(s.message)
                                                                 : QStringLiteral("load it again")};
    case SlotState::Waiting:
        if (s.needsScan) {
            return {SlotTone::Neutral, SlotIcon::Waiting, QStringLiteral("Waiting for a unit"),
                    QStringLiteral("scan the next unit's serial and plug it in")};
        }
        return {SlotTone::Neutral, SlotIcon::Waiting, QStringLiteral("Waiting for a unit"),
                QStringLiteral("plug in the next unit")};
    case SlotState::Idle:
        // Idle alone does not settle the look; the checks below do, and their order matters. An
        // absent device comes before a wanted scan, and a unit that already had its load is asked
        // to be unplugged, not scanned.
        break;
    }
    if (!s.present) {
        return {SlotTone::Absent, SlotIcon::Absent, QStringLiteral("Device absent"),
                QStringLiteral("no unit or cable on this slot")};
    }
    if (s.needsScan && !s.awaitingNewUnit) {
        return {SlotTone::Attention, SlotIcon::Waiting, QStringLiteral("Scan serial"),
                QStringLiteral("scan the unit's label to load it")};
    }
    return {SlotTone::Neutral, SlotIcon::Ready, QStringLiteral("Ready"),
            s.awaitingNewUnit ? QStringLiteral("this unit had its load: unplug it")
                              : QStringLiteral("press Load all")};
}

// "No answer - see Help" followed by further lines becomes "No answer". An empty result falls back
// to "see the trace", so the caller always has words to show.
QString shortReason(const QString& message) {
    QString reason = message.section(u'\n', 0, 0).trimmed();
    for (const QLatin1String tail :
         {QLatin1String(" - please see Help"), QLatin1String(" - see Help")}) {
        if (reason.endsWith(tail)) {
            reason.chop(tail.size());
        }
    }
    return reason.isEmpty() ? QStringLiteral("see the trace") : reason;
}

// Cuts at whichever escaped line end comes first. Text without one is kept whole, and text that
// begins with one gives an empty headline.
QString deviceTextHeadline(const QString& deviceText) {
    qsizetype end = deviceText.size();
    for (const QLatin1String lineEnd : {QLatin1String("\\x0d"), QLatin1String("\\x0a")}) {
        const qsizetype at = deviceText.indexOf(lineEnd);
        if (at >= 0 && at < end) {
            end = at;
        }
    }
    return deviceText.left(end).trimmed();
}

QColor toneColor(SlotTone tone) {
    switch (tone) {
    case SlotTone::Busy:
        return QColor(0x00, 0x72, 0xB2); // blue
    case SlotTone::Good:
        return QColor(0x00, 0x9E, 0x73); // bluish green
    case SlotTone::Bad:
        return QColor(0xD5, 0x5E, 0x00); // vermillion
    case SlotTone::Attention:
        return QColor(0xE6, 0x9F, 0x00); // orange
    case SlotTone::Absent:
        return QColor(0x80, 0x80, 0x80);
    case SlotTone::Neutral:
        // Neutral leaves the switch for the colour at the end, which also gives any unlisted value
        // a colour.
        break;
    }
    return QColor(0x56, 0xB4, 0xE9); // sky blue
}

// Blends each channel linearly, with share as the tone's part. On a white base a Good tile's red
// is 1 * 0.72 + 0 * 0.28 = 0.72.
QColor tileBackground(SlotTone tone, const QPalette& palette) {
    const QColor base = palette.color(QPalette::Base);
    const QColor tint = toneColor(tone);
    // Strong enough to tell the tone from across a bench, weak enough to keep the text legible.
    double share = tone == SlotTone::Neutral || tone == SlotTone::Absent ? 0.12 : 0.28;
    if (base.lightness() < 128) {
        // On a dark base the tones' own brightness nearly vanishes: confirmed is lifted and
        // loading kept between, so that the two differ in brightness, not in hue alone; an absent
        // device sinks below the base, so that it is not taken for a load either.
        if (tone == SlotTone::Absent) {
            return QColor::fromRgbF(float(base.redF() * 0.55), float(base.greenF() * 0.55),
                                    float(base.blueF() * 0.55));
        }
        // Bad and Attention keep 0.28 here and Neutral 0.12; only Good and Busy are moved apart.
        share = tone == SlotTone::Good ? 0.38 : tone == SlotTone::Busy ? 0.24 : share;
    }
    return QColor::fromRgbF(float(base.redF() * (1 - share) + tint.redF() * share),
                            float(base.greenF() * (1 - share) + tint.greenF() * share),
                            float(base.blueF() * (1 - share) + tint.blueF() * share));
}

// The order of the arguments does not matter, as the lighter colour goes on top. Black against
// white gives 1.05 / 0.05 = 21, equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

} // namespace tqx::station
