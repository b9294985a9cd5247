// The JSON report the tests read: the last connection to the device in full, and a summary of
// every connection it served.
#include "json_out.h"
#include "simulator.h"
#include "simulator_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

// Writes to reportPath with ".part" added and renames that over the target at the end, so a reader
// finds the earlier report or a finished one, not half of one. The JSON comes out in call order,
// so a key call must be followed at once by its value. On false, error holds the reason and
// reportPath was not replaced.
bool Simulator::writeReport(std::string& error) const {
    const std::string tmp = opt_.reportPath + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write the report " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // With no session served, a default Record stands in, so the report keeps the same top-level
    // keys and its sessions array is empty.
    const Record empty;
    const Record& r = sessions_.empty() ? empty : *sessions_.back();
    auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };

    JsonOut j(f);
    // What is said of every session; the last one's comes with the rest of it in full.
    auto summary = [&j](const std::string& device, const std::string& outcome, const Record& s) {
        j.key("device");
        j.text(device);
        j.key("outcome");
        j.text(outcome);
        j.key("received_count");
        j.integer(static_cast<std::int64_t>(s.receivedCount));
        j.key("firmware_lines");
        j.integer(static_cast<std::int64_t>(s.firmwareLines));
    };
    j.beginObject();
    // Only here do an empty device and outcome get a substitute; the entries of the sessions array
    // print theirs as they are.
    summary(r.device.empty() ? device_ : r.device, r.outcome.empty() ? "no_open" : r.outcome, r);
    j.key("stopped_by");
    // A signal outranks a timeout when both flags are set.
    j.text(interrupted_ ? "signal" : timedOut_ ? "timeout" : "end of sessions");
    j.key("received");
    j.bytes(r.received);
    j.key("received_truncated");
    j.boolean(r.receivedTruncated);
    j.key("sent");
    j.bytes(r.sent);
    j.key("sent_truncated");
    j.boolean(r.sentTruncated);
    j.key("firmware_bytes");
    j.integer(static_cast<std::int64_t>(r.firmwareBytes));
    j.key("ack_last");
    j.boolean(r.acked && r.tail[0] == '!' && r.tail[1] == '\r');
    j.key("lines_after_error");
    j.integer(static_cast<std::int64_t>(r.linesAfterError));
    j.key("bytes_after_error");
    j.integer(static_cast<std::int64_t>(r.bytesAfterError));
    j.key("ms_error_to_last_byte");
    // A negative errorWrittenAt counts as no error written and gives 0, as does a last byte no
    // later than the error. An error at 5,000,000 ns and a last byte at 7,500,000 ns give 2.5.
    j.number(r.errorWrittenAt >= 0 && r.lastArrival > r.errorWrittenAt
                 ? ms(r.lastArrival - r.errorWrittenAt)
                 : 0.0);
    j.key("max_fifo");
    j.integer(static_cast<std::int64_t>(r.maxFifo));
    j.key("max_line_queue");
    j.integer(static_cast<std::int64_t>(r.maxLine));
    j.key("xoff_fifo");
    j.integer(static_cast<std::int64_t>(r.xoffFifo));
    j.key("xoff_txq");
    j.integer(static_cast<std::int64_t>(r.xoffTxq));
    j.key("xoff_sent");
    j.integer(static_cast<std::int64_t>(r.xoffSent));
    j.key("xon_sent");
    j.integer(static_cast<std::int64_t>(r.xonSent));
    j.key("xoff_received");
    j.integer(static_cast<std::int64_t>(r.xoffReceived));
    j.key("transfer_ms");
    j.number(r.goAheadWrittenAt >= 0 && r.lastFirmwareByteAt > r.goAheadWrittenAt
                 ? ms(r.lastFirmwareByteAt - r.goAheadWrittenAt)
                 : 0.0);
    j.key("line_idle_ms");
    j.number(ms(r.idleNs));
    j.key("events");
    j.beginArray();
    for (const Event& e : r.events) {
        j.beginObject();
        j.key("t_ms");
        j.number(ms(e.t));
        j.key("event");
        j.text(e.name);
        if (!e.detail.empty()) {
            j.key("detail");
            j.text(e.detail);
        }
        j.endObject();
    }
    j.endArray();
    j.key("sessions");
    j.beginArray();
    // The session reported in full above is listed here too, last and in its short form.
    for (const auto& s : sessions_) {
        j.beginObject();
        summary(s->device, s->outcome, *s);
        j.endObject();
    }
    j.endArray();
    j.endObject();
    std::fputc('\n', f);
    // Flushing before the close brings out a late write failure, such as a full disk, while the
    // rename can still be held back.
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    std::fclose(f);
    if (!ok || std::rename(tmp.c_str(), opt_.reportPath.c_str()) != 0) {
        error = "cannot write the report " + opt_.reportPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace sim
