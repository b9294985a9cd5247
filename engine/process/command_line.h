// A program's command line, read the one way every tqxload program reads it: long options only
// (-name reads as --name), each refusal one line that names the option, numbers checked against
// their span, under the name it was given as. Never exits and never prints; usageRefusal() is the
// one text of exit status 64.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tqx {

class CommandLine {
public:
    // The program's own options; --help and --version come with every command line.
    explicit CommandLine(const QList<QCommandLineOption>& options);

    // Reads `arguments` (the program's name first). False for what the parser refuses (an
    // unknown option, a missing value); error() says what.
    bool parse(const QStringList& arguments);
    // parse(), for a program that answers --help and --version alone: false also when either
    // was asked (`help` and `version` say which), with error() empty then.
    bool parseToRun(const QStringList& arguments, bool& help, bool& version);
    // False when an option that takes a value was given twice, which is more likely a slip
    // than a wish for the last one; `repeatable` names those that may be.
    bool eachGivenOnce(const QStringList& repeatable = {});
    // False when anything but options was given; `hint`, when given, says what to do instead.
    bool noArguments(const QString& hint = {});

    bool isSet(const QCommandLineOption& option) const { return parser_.isSet(option); }
    QString value(const QCommandLineOption& option) const { return parser_.value(option); }
    QStringList values(const QCommandLineOption& option) const { return parser_.values(option); }
    QStringList positionalArguments() const { return parser_.positionalArguments(); }
    // --help or --version, which a program answers alone, whatever else was given.
    bool helpAsked() const;
    bool versionAsked() const;

    // False, with `refusal`, when the option was not given.
    bool required(const QCommandLineOption& option, const QString& refusal);
    // The option's value when it is not empty; otherwise nothing, and the refusal
    // "--NAME needs WHAT." (an empty name would quietly stand for the default).
    std::optional<QString> filled(const QCommandLineOption& option, const QString& what);
    // The option's value when `problemOf` finds nothing wrong with it; otherwise nothing, and
    // the refusal "--NAME: PROBLEM."
    std::optional<QString> checked(const QCommandLineOption& option,
                                   const std::function<QString(const QString&)>& problemOf);

    // The option's value as a whole decimal number in [min, max]. Otherwise nothing, and the
    // refusal "--NAME needs WHAT from MIN to MAX, not "VALUE"."
    std::optional<qint64> wholeNumber(const QCommandLineOption& option, qint64 min, qint64 max,
                                      const QString& what);
    // The same for a decimal fraction; NaN and the infinities are refused.
    std::optional<double> number(const QCommandLineOption& option, double min, double max,
                                 const QString& what);

    // The refusal; empty while the line is usable.
    const QString& error() const { return error_; }

private:
    // "--NAME" as it was given, where the option has more than one name.
    QString dashed(const QCommandLineOption& option) const;
    // Keeps the first refusal; false, for `return refuse(...)`.
    bool refuse(const QString& problem);

    QList<QCommandLineOption> options_;
    QCommandLineParser parser_;
    QString error_;
};

// main()'s arguments as text, for a program that reads its line before it makes its
// application (which kind it makes depends on the line).
QStringList argumentsOf(int argc, char* argv[]);

// What a program prints on stderr before it exits with kExitUsage: the problem (control
// characters of what was given shown escaped) and where the help is, two lines.
QString usageRefusal(const QString& program, const QString& problem);
// Prints that on stderr and returns kExitUsage, for `return refuseUsage(...)` in main().
int refuseUsage(const QString& program, const QString& problem);

} // namespace tqx
