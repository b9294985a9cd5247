/*
 * Parses a program's arguments and checks them, turning a failed check into one message for the
 * user. Parsing comes first, since the checks read what the parser stored. A failed check passes
 * its message to refuse, which keeps it in error_ and returns false, so checks can be chained and
 * the caller stops at the first failure. The free functions at the end format such a message and
 * print it to stderr.
 */
#include "process/command_line.h"

#include "process/shared_options.h"
#include "text/safe_text.h"
#include "tqx_config.h"

#include <cstdio>

namespace tqx {

namespace {

QString spanRefusal(const QString& dashed, const QString& what, const QString& min,
                    const QString& max, const QString& given) {
    // The single arg call with several strings substitutes them in one pass, so a "%1" typed by
    // the user is not expanded again.
    return QStringLiteral("%1 needs %2 from %3 to %4, not \"%5\".")
        .arg(dashed, what, min, max, safeText(given));
}

} // namespace

CommandLine::CommandLine(const QList<QCommandLineOption>& options)
    : options_(options + QList{helpOption(), versionOption()}) {
    // Makes "-port" mean the long option "port" instead of the bundled letters p, o, r and t.
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser_.addOptions(options_);
}

bool CommandLine::parse(const QStringList& arguments) {
    return parser_.parse(arguments) || refuse(parser_.errorText());
}

// False means "do not run", not necessarily an error: it also covers a request for help or
// version. The two flags are written only after a successful parse, so the caller should
// initialise them.
bool CommandLine::parseToRun(const QStringList& arguments, bool& help, bool& version) {
    if (!parse(arguments)) {
        return false;
    }
    help = helpAsked();
    version = versionAsked();
    return !help && !version;
}

bool CommandLine::eachGivenOnce(const QStringList& repeatable) {
    for (const QCommandLineOption& option : std::as_const(options_)) {
        // Options without a value name are plain switches and may be repeated. An entry in
        // repeatable must be the option's first name; an alias would not match.
        if (!option.valueName().isEmpty() && !repeatable.contains(option.names().constFirst()) &&
            parser_.values(option).size() > 1) {
            return refuse(QStringLiteral("%1 given more than once.").arg(dashed(option)));
        }
    }
    return true;
}

bool CommandLine::noArguments(const QString& hint) {
    const QStringList positional = parser_.positionalArguments();
    if (positional.isEmpty()) {
        return true;
    }
    const QString problem =
        QStringLiteral("Unexpected argument \"%1\"").arg(positional.constFirst());
    return refuse(hint.isEmpty() ? problem + u'.' : problem + QStringLiteral("; ") + hint + u'.');
}

bool CommandLine::helpAsked() const {
    return parser_.isSet(helpOption());
}

bool CommandLine::versionAsked() const {
    return parser_.isSet(versionOption());
}

bool CommandLine::required(const QCommandLineOption& option, const QString& refusal) {
    return parser_.isSet(option) || refuse(refusal);
}

// An option that is absent and has no default reads as empty, so it is refused just like one given
// an empty value.
std::optional<QString> CommandLine::filled(const QCommandLineOption& option, const QString& what) {
    const QString value = parser_.value(option);
    if (value.isEmpty()) {
        refuse(QStringLiteral("%1 needs %2.").arg(dashed(option), what));
        return std::nullopt;
    }
    return value;
}

// problemOf returns an empty string to accept the value, otherwise the reason, which is placed
// after the option's name.
std::optional<QString>
CommandLine::checked(const QCommandLineOption& option,
                     const std::function<QString(const QString&)>& problemOf) {
    const QString value = parser_.value(option);
    if (const QString problem = problemOf(value); !problem.isEmpty()) {
        refuse(QStringLiteral("%1: %2.").arg(dashed(option), problem));
        return std::nullopt;
    }
    return value;
}

std::optional<qint64> CommandLine::wholeNumber(const QCommandLineOption& option, qint64 min,
                                               qint64 max, const QString& what) {
    const QString given = parser_.value(option);
    bool ok = false;
    // Trailing characters and values beyond 64 bits clear ok, and base 10 rules out "0x10". Both
    // bounds are inclusive: with 1 to 50, 50 passes and 51 is refused.
    const qint64 value = given.toLongLong(&ok, 10);
    if (!ok || value < min || value > max) {
        refuse(
            spanRefusal(dashed(option), what, QString::number(min), QString::number(max), given));
        return std::nullopt;
    }
    return value;
}

std::optional<double> CommandLine::number(const QCommandLineOption& option, double min, double max,
                                          const QString& what) {
    const QString given = parser_.value(option);
    bool ok = false;
    const double value = given.toDouble(&ok);
    // Written so that NaN, which compares false with everything, is refused too.
    if (!ok || !(value >= min && value <= max)) {
        refuse(
            spanRefusal(dashed(option), what, QString::number(min), QString::number(max), given));
        return std::nullopt;
    }
    return value;
}

QString CommandLine::dashed(const QCommandLineOption& option) const {
    const QStringList given = parser_.optionNames();
    // Searches from the last option given, so the message uses the user's latest spelling: after
    // "--p 1 --port 2" it names "--port". An option that was not given falls back to its first
    // name.
    for (auto name = given.crbegin(); name != given.crend(); ++name) {
        if (option.names().contains(*name)) {
            return QStringLiteral("--") + *name;
        }
    }
    return QStringLiteral("--") + option.names().constFirst();
}

bool CommandLine::refuse(const QString& problem) {
    // A later failure must not replace the first message.
    if (error_.isEmpty()) {
        error_ = problem;
    }
    return false;
}

QStringList argumentsOf(int argc, char* argv[]) {
    QStringList list;
    for (int i = 0; i < argc; ++i) {
        list << QString::fromLocal8Bit(argv[i]);
    }
    return list;
}

QString usageRefusal(const QString& program, const QString& problem) {
    return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
        .arg(program, safeText(problem));
}

int refuseUsage(const QString& program, const QString& problem) {
    // The temporary byte array lives until the end of this statement, so its pointer stays valid
    // throughout fputs.
    std::fputs(usageRefusal(program, problem).toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    // The status is returned rather than passed to exit, so the caller must return it from main.
    return kExitUsage;
}

} // namespace tqx
