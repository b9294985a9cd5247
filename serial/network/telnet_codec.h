// The client side of Telnet (RFC 854, 855) with BINARY (856), SUPPRESS-GO-AHEAD (858) and the
// COM port control option (RFC 2217), as a pure byte transformer: no sockets, no clock.
//
// Contract: feed() takes whatever arrived from the server, in pieces of any size, and returns
// the serial payload in it (IAC IAC undoubled, commands and subnegotiations removed); what the
// protocol obliges us to answer is appended to `replies`. encodePayload() doubles IAC (and
// stuffs CR NUL while the server has not agreed to binary). Options we do not know are refused;
// an answer that would repeat the current state is not sent, so negotiation cannot loop.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <optional>

namespace tqx::telnet {

enum : quint8 {
    SE = 240,
    NOP = 241,
    GA = 249,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

enum : quint8 { kOptionBinary = 0, kOptionSuppressGoAhead = 3, kOptionComPort = 44 };

// COM port control commands, client to server; the server answers with the code plus 100.
enum ComPortCommand : quint8 {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr quint8 kServerOffset = 100;

// SET-CONTROL values we use.
enum : quint8 {
    kControlFlowNone = 1,
    kControlFlowXonXoff = 2, // outbound (and, to servers that do not separate them, both)
    kControlBreakOn = 5,
    kControlBreakOff = 6,
    kControlDtrOn = 8,
    kControlRtsOn = 11,
};
enum : quint8 {
    kParityNone = 1,
    kStopBitsOne = 1,
    kPurgeReceive = 1,
    kPurgeTransmit = 2,
    kPurgeBoth = 3
};

enum class OptionAnswer { Pending, Accepted, Refused };

// What the server told us about its port, kept for diagnosis; nothing waits on it. Only the
// latest answer of each kind is kept, so a server that answers without end costs nothing.
struct ComPortReport {
    std::optional<quint32> baud;
    std::optional<quint8> dataSize;
    std::optional<quint8> parity;
    std::optional<quint8> stopSize;
    // SET-CONTROL answers, by what they control: the value as the server sent it.
    std::optional<quint8> outboundFlow; // 1 none, 2 XON/XOFF, 3 hardware
    std::optional<quint8> breakState;   // 5 on, 6 off
    std::optional<quint8> dtr;          // 8 on, 9 off
    std::optional<quint8> rts;          // 11 on, 12 off
    std::optional<quint8> inboundFlow;  // 14 none, 15 XON/XOFF, 16 hardware, 17-19 others
    std::optional<quint8> lineState;
    std::optional<quint8> modemState;
    QByteArray signature; // at most one subnegotiation's length
    quint32 purges = 0;   // stops counting at its maximum
};

class TelnetCodec {
public:
    // Our opening requests: WILL and DO BINARY and SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION.
    QByteArray openingRequests();

    QByteArray feed(QByteArrayView bytes, QByteArray& replies);
    QByteArray encodePayload(QByteArrayView payload) const;
    // IAC SB COM-PORT-OPTION command value IAC SE, with IAC in the value doubled.
    static QByteArray comPortCommand(quint8 command, QByteArrayView value);
    static QByteArray comPortCommand(quint8 command, quint8 value);

    OptionAnswer comPortAnswer() const { return comPort_; }
    // The server asked us to stop sending (FLOWCONTROL-SUSPEND) and has not resumed yet.
    bool sendingSuspended() const { return suspended_; }
    bool serverSendsBinary() const { return him_[kOptionBinary]; }
    bool weSendBinary() const { return us_[kOptionBinary]; }
    // Options in force: on our side (the server said DO), and on the server's (it said WILL).
    bool enabledByUs(quint8 option) const { return us_[option]; }
    bool enabledByServer(quint8 option) const { return him_[option]; }
    const ComPortReport& report() const { return report_; }

private:
    enum class State { Data, Iac, Verb, Sub, SubIac };

    void negotiate(quint8 verb, quint8 option, QByteArray& replies);
    void subnegotiation(const QByteArray& body);
    void noteControl(quint8 value);

    static bool weOffer(quint8 option);
    static bool weAccept(quint8 option);

    State state_ = State::Data;
    quint8 verb_ = 0;
    bool lastWasCr_ = false;
    QByteArray sub_;
    std::array<bool, 256> us_{};       // option enabled on our side
    std::array<bool, 256> him_{};      // option enabled on the server's side
    std::array<bool, 256> askedUs_{};  // we sent WILL and await the answer
    std::array<bool, 256> askedHim_{}; // we sent DO and await the answer
    OptionAnswer comPort_ = OptionAnswer::Pending;
    bool suspended_ = false;
    ComPortReport report_;
};

} // namespace tqx::telnet
