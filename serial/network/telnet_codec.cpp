/*
 * Separates serial payload from Telnet control traffic, one byte at a time. Incoming bytes run
 * through a state machine that hands option verbs to negotiate() and finished subnegotiations to
 * subnegotiation(), which fill the option tables and the port report. The same tables steer the
 * payload coding in both directions, so one object must see the whole stream of one connection, in
 * order. openingRequests() marks what was asked, and its bytes should go out before the server's
 * answers are fed in, or those answers would be taken for fresh requests.
 */
#include "telnet_codec.h"

#include <limits>

namespace tqx::telnet {

namespace {

constexpr qsizetype kMaxSubnegotiation = 1024; // a signature is the longest we expect

void appendCommand(QByteArray& out, quint8 verb, quint8 option) {
    out.append(char(IAC));
    out.append(char(verb));
    out.append(char(option));
}

} // namespace

bool TelnetCodec::weOffer(quint8 option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}

// COM-PORT-OPTION is missing here on purpose of the roles: we announce it with WILL and the server
// agrees with DO, so a WILL for it from the server is refused.
bool TelnetCodec::weAccept(quint8 option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead;
}

// Yields 15 bytes: FF FB 00, FF FD 00, FF FB 03, FF FD 03, FF FB 2C. The asked flags let
// negotiate() tell an answer from a new request.
QByteArray TelnetCodec::openingRequests() {
    QByteArray out;
    for (quint8 option : {kOptionBinary, kOptionSuppressGoAhead}) {
        appendCommand(out, WILL, option);
        askedUs_[option] = true;
        appendCommand(out, DO, option);
        askedHim_[option] = true;
    }
    appendCommand(out, WILL, kOptionComPort);
    askedUs_[kOptionComPort] = true;
    return out;
}

// The state, the pending verb, the collected subnegotiation and the CR flag outlive the call, so a
// command may be split anywhere: 41 FF in one call and FF 42 in the next give 41, then FF 42.
QByteArray TelnetCodec::feed(QByteArrayView bytes, QByteArray& replies) {
    QByteArray payload;
    payload.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = quint8(c);
        switch (state_) {
        case State::Data:
            if (b == IAC) {
                state_ = State::Iac;
            } else if (b == 0 && lastWasCr_ && !him_[kOptionBinary]) {
                lastWasCr_ = false; // CR NUL stands for a bare CR outside binary mode
            } else {
                payload.append(c);
                lastWasCr_ = b == '\r';
            }
            break;
        case State::Iac:
            if (b == IAC) {
                payload.append(c);
                // A literal 255 stands between a CR and whatever follows, so a NUL after it is
                // data.
                lastWasCr_ = false;
                state_ = State::Data;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                verb_ = b;
                state_ = State::Verb;
            } else if (b == SB) {
                sub_.clear();
                state_ = State::Sub;
            } else {
                state_ = State::Data; // NOP, GA, AYT and the like carry nothing for us
            }
            break;
        case State::Verb:
            negotiate(verb_, b, replies);
            state_ = State::Data;
            break;
        case State::Sub:
            if (b == IAC) {
                state_ = State::SubIac;
            } else if (sub_.size() < kMaxSubnegotiation) {
                // Bytes past the limit are dropped, but the state stays in Sub until an IAC comes.
                // The buffer cannot grow without end, and the tail does not leak into the payload.
                sub_.append(c);
            }
            break;
        case State::SubIac:
            if (b == IAC) {
                if (sub_.size() < kMaxSubnegotiation) {
                    // A doubled IAC inside a value is one byte 255: the rate 65280 travels as 00
                    // 00 FF FF 00 and is stored as 00 00 FF 00.
                    sub_.append(c);
                }
                state_ = State::Sub;
            } else {
                subnegotiation(sub_);
                sub_.clear();
                // IAC SE ends it; any other command after IAC also ends a malformed one.
                state_ = State::Data;
                // These verbs are followed by an option byte. Going straight to Data would pass
                // that byte on as payload.
                if (b == WILL || b == WONT || b == DO || b == DONT) {
                    verb_ = b;
                    state_ = State::Verb;
                }
            }
            break;
        }
    }
    return payload;
}

// Replies only when a supported option changes state and we had not asked for it. After our DO 0,
// the server's WILL 0 turns the option on silently and clears the asked flag; a second WILL 0
// changes nothing and gets no reply. An unsupported option is refused and its table entry stays
// off.
void TelnetCodec::negotiate(quint8 verb, quint8 option, QByteArray& replies) {
    switch (verb) {
    case WILL:
        if (weAccept(option)) {
            if (!him_[option]) {
                him_[option] = true;
                if (!askedHim_[option]) {
                    appendCommand(replies, DO, option);
                }
            }
        } else {
            appendCommand(replies, DONT, option);
        }
        askedHim_[option] = false;
        break;
    case WONT:
        if (him_[option]) {
            him_[option] = false;
            if (!askedHim_[option]) {
                appendCommand(replies, DONT, option);
            }
        }
        askedHim_[option] = false;
        break;
    case DO:
        if (weOffer(option)) {
            if (!us_[option]) {
                us_[option] = true;
                if (!askedUs_[option]) {
                    appendCommand(replies, WILL, option);
                }
            }
            if (option == kOptionComPort) {
                comPort_ = OptionAnswer::Accepted;
            }
        } else {
            appendCommand(replies, WONT, option);
        }
        askedUs_[option] = false;
        break;
    case DONT:
        if (us_[option]) {
            us_[option] = false;
            if (!askedUs_[option]) {
                appendCommand(replies, WONT, option);
            }
        }
        askedUs_[option] = false;
        // Kept outside the us_ test, because a first refusal arrives while the option is still off
        // on our side. A DONT after an earlier acceptance also turns the answer to Refused.
        if (option == kOptionComPort) {
            comPort_ = OptionAnswer::Refused;
        }
        break;
    default:
        break;
    }
}

void TelnetCodec::subnegotiation(const QByteArray& body) {
    if (body.size() < 2 || quint8(body[0]) != kOptionComPort) {
        return; // options we refused have no subnegotiations worth reading
    }
    const quint8 code = quint8(body[1]);
    const QByteArray value = body.mid(2);
    // An answer without a value byte yields nullopt, which clears the report field it is assigned
    // to.
    const auto byteValue = [&value]() -> std::optional<quint8> {
        if (value.isEmpty()) {
            return std::nullopt;
        }
        return quint8(value[0]);
    };
    if (code < kServerOffset) {
        return; // a request addressed to a server; we are none
    }
    // The offset maps an answer back to its request: code 101 minus 100 is kSetBaudRate.
    switch (code - kServerOffset) {
    case kSignature:
        report_.signature = value;
        break;
    case kSetBaudRate:
        // The rate comes with its highest byte first: 00 01 C2 00 is 0x0001C200, or 115200.
        // Casting to quint8 first stops C2 from being sign-extended. A shorter value leaves the
        // earlier rate in place.
        if (value.size() >= 4) {
            report_.baud = quint32(quint8(value[0])) << 24 | quint32(quint8(value[1])) << 16 |
                           quint32(quint8(value[2])) << 8 | quint32(quint8(value[3]));
        }
        break;
    case kSetDataSize:
        report_.dataSize = byteValue();
        break;
    case kSetParity:
        report_.parity = byteValue();
        break;
    case kSetStopSize:
        report_.stopSize = byteValue();
        break;
    case kSetControl:
        if (const auto v = byteValue()) {
            noteControl(*v);
        }
        break;
    case kNotifyLineState:
        report_.lineState = byteValue();
        break;
    case kNotifyModemState:
        report_.modemState = byteValue();
        break;
    case kFlowControlSuspend:
        suspended_ = true;
        break;
    case kFlowControlResume:
        suspended_ = false;
        break;
    case kPurgeData:
        if (report_.purges < std::numeric_limits<quint32>::max()) {
            ++report_.purges;
        }
        break;
    default:
        break;
    }
}

// One command code carries the answers for five different controls, so the value's range picks the
// field. An 8 sets dtr and leaves the flow control reported earlier untouched.
void TelnetCodec::noteControl(quint8 value) {
    if (value >= 1 && value <= 3) {
        report_.outboundFlow = value;
    } else if (value == 5 || value == 6) {
        report_.breakState = value;
    } else if (value == 8 || value == 9) {
        report_.dtr = value;
    } else if (value == 11 || value == 12) {
        report_.rts = value;
    } else if (value >= 14 && value <= 19) {
        report_.inboundFlow = value;
    }
    // 0, 4, 7, 10 and 13 ask for a state; a server has no business sending them to us.
}

// Until the server agrees to our BINARY, the bytes 0D 41 go out as 0D 00 41; afterwards they go
// out unchanged. IAC is doubled in either mode.
QByteArray TelnetCodec::encodePayload(QByteArrayView payload) const {
    QByteArray out;
    out.reserve(payload.size() + 16);
    const bool binary = us_[kOptionBinary];
    for (char c : payload) {
        out.append(c);
        if (quint8(c) == IAC) {
            out.append(c);
        } else if (c == '\r' && !binary) {
            out.append('\0');
        }
    }
    return out;
}

// Only the value is escaped; the IAC bytes that frame the command must stay single, or the far end
// would read them as data.
QByteArray TelnetCodec::comPortCommand(quint8 command, QByteArrayView value) {
    QByteArray out;
    out.append(char(IAC));
    out.append(char(SB));
    out.append(char(kOptionComPort));
    out.append(char(command));
    for (char c : value) {
        out.append(c);
        if (quint8(c) == IAC) {
            out.append(c);
        }
    }
    out.append(char(IAC));
    out.append(char(SE));
    return out;
}

// Data size 8 becomes FF FA 2C 02 08 FF F0. The view points at a local byte, which lives until the
// other overload has copied it.
QByteArray TelnetCodec::comPortCommand(quint8 command, quint8 value) {
    const char byte = char(value);
    return comPortCommand(command, QByteArrayView(&byte, 1));
}

} // namespace tqx::telnet
