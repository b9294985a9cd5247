/*
 * Turns the arguments of the release tool into one set of checked options or an error text.
 * General rules come first, then --db, then --check, which ends the parsing early; otherwise
 * readAction settles the action from the positional words, and the remaining options are judged
 * against it. An option that does not belong to the chosen action is refused rather than ignored.
 * The options may be partly filled when error is set, so error must be read first.
 */
#include "release_options.h"

#include "pg_connection.h"
#include "process/command_line.h"
#include "process/shared_options.h"

#include <QFile>

namespace tqx::release {

namespace {

constexpr qint64 kHighestNumber = 9007199254740991; // 2^53 - 1, as the release words allow

// The action and its own arguments; the problem, or empty.
QString readAction(const QStringList& words, ReleaseOptions& o) {
    // value(0) gives an empty string when there are no words, so a line without an action falls
    // through to the closing message instead of reading past the list.
    const QString action = words.value(0);
    // The word count is part of each match, so a surplus word is an error. So is an empty file
    // name, as a quoted but unset shell variable would give.
    if (action == u"publish" && words.size() == 2 && !words.at(1).isEmpty()) {
        o.action = ReleaseAction::Publish;
        o.file = QFile::encodeName(words.at(1));
        return {};
    }
    if (action == u"list" && words.size() == 1) {
        o.action = ReleaseAction::List;
        return {};
    }
    if (action == u"recall" && words.size() == 3) {
        bool ok = false;
        o.number = words.at(2).toLongLong(&ok);
        // ok is false for text such as "4x" or a number too big for qint64; the range then stops
        // 0, -1 and 9007199254740992, which do parse.
        if (!ok || o.number < 1 || o.number > kHighestNumber) {
            // The typed word goes in last, so a percent sign in it is not expanded by a later arg.
            return QStringLiteral("recall needs a release number from 1 to %1, not \"%2\".")
                .arg(kHighestNumber)
                .arg(words.at(2));
        }
        o.action = ReleaseAction::Recall;
        o.product = words.at(1);
        return {};
    }
    return QStringLiteral("Say what to do: publish FILE, list, or recall NAME N --reason TEXT.");
}

} // namespace

ParsedReleaseLine parseReleaseLine(const QStringList& arguments) {
    const QCommandLineOption db = dbOption();
    const QCommandLineOption trustedKey(QStringLiteral("trusted-key"), {}, QStringLiteral("FILE"));
    const QCommandLineOption product(QStringLiteral("product"), {}, QStringLiteral("NAME"));
    const QCommandLineOption reason(QStringLiteral("reason"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption check(QStringLiteral("check"));
    CommandLine line({db, trustedKey, product, reason, check});

    ParsedReleaseLine result;
    ReleaseOptions& o = result.options;
    if (!line.parseToRun(arguments, o.help, o.version)) {
        result.error = line.error();
        return result;
    }
    // --trusted-key is named here as the one option that may be repeated.
    if (!line.eachGivenOnce({trustedKey.names().constFirst()})) {
        result.error = line.error();
        return result;
    }
    // Asked for before --check is looked at, so all four forms in the help need --db.
    const std::optional<QString> conninfo =
        requiredDb(line, db, QStringLiteral("releaser"), checkConninfo);
    if (!conninfo) {
        result.error = line.error();
        return result;
    }
    o.conninfo = *conninfo;
    o.check = line.isSet(check);
    const QStringList words = line.positionalArguments();
    // This branch returns before readAction and leaves action at None; runReleaseCommand deals
    // with check before its switch.
    if (o.check) {
        if (!words.isEmpty() || line.isSet(trustedKey) || line.isSet(product) ||
            line.isSet(reason)) {
            result.error = QStringLiteral("--check only connects; give nothing else but --db.");
        }
        return result;
    }
    if (const QString problem = readAction(words, o); !problem.isEmpty()) {
        result.error = problem;
        return result;
    }
    o.trustedKeys = line.values(trustedKey);
    // An empty value, as from --trusted-key "", names no file and is caught here before
    // loadTrustedKeys gets the list.
    if (o.trustedKeys.contains(QString())) {
        result.error = QStringLiteral("--trusted-key needs the path of a public key file.");
        return result;
    }
    if (line.isSet(trustedKey) && o.action != ReleaseAction::Publish) {
        result.error = QStringLiteral("--trusted-key is for publish, which verifies the file.");
        return result;
    }
    if (line.isSet(product)) {
        // An empty product stands for no narrowing when releases are listed, so --product "" must
        // not pass as if it named one. For recall, o.product already holds NAME, which this option
        // would overwrite.
        if (o.action != ReleaseAction::List || line.value(product).isEmpty()) {
            result.error = QStringLiteral("--product NAME narrows list to one product.");
            return result;
        }
        o.product = line.value(product);
    }
    o.reason = line.value(reason).trimmed();
    // The first half catches a recall without --reason, and a publish or list with it. The second
    // catches a reason of blanks, which is trimmed to nothing although the option is set.
    if ((o.action == ReleaseAction::Recall) != line.isSet(reason) ||
        (line.isSet(reason) && o.reason.isEmpty())) {
        result.error = QStringLiteral("recall needs --reason TEXT, which the stations are told; "
                                      "only recall takes it.");
        return result;
    }
    return result;
}

// Written out by hand, so a change to the options, to the forms readAction accepts or to the exit
// statuses has to be made here too.
QString releaseHelpText() {
    return QStringLiteral(
        R"(Usage: tqxload-release --db CONNINFO [--trusted-key FILE] publish FILE
  or:  tqxload-release --db CONNINFO list [--product NAME]
  or:  tqxload-release --db CONNINFO recall NAME N --reason TEXT
  or:  tqxload-release --db CONNINFO --check

Publishes firmware releases in the central PostgreSQL record, lists them and
recalls them. Stations that follow a product (tqxload-cli --release NAME) load
the newest release of it that is not recalled, and verify it with their own
trusted keys.

A release is its signature's trusted comment, the words
  product=NAME release=N version=TEXT expires=YYYY-MM-DD
that the release engineer signs with the firmware, for example
  minisign -Sm fw.s19 -t "product=TQX520 release=42 version=2.11.0 expires=2027-06-30"
N only grows for a product; to go back to older firmware, sign it again as a
new, higher release.

Actions:
  publish FILE   reads FILE and FILE.minisig, checks the file and verifies the
                 signature with the trusted keys as a load would, and stores
                 both with the release's words. Refused: a file a load would
                 refuse, a signature no trusted key made, a comment that is no
                 release, an expired release, and a number not above the
                 highest published for the product
  list           each product's releases, newest first: which is current (the
                 newest not recalled), and each recall with when, who and why
  recall NAME N  recalls release N of product NAME; stations that follow it
                 stop loading it and are told the reason

Options:
  --db CONNINFO     the database, as libpq takes it (postgresql://releaser@dbhost/
                    tqxload, or "host=dbhost dbname=tqxload user=releaser"); libpq
                    reads the password from ~/.pgpass
  --trusted-key FILE
                    for publish: trust this release key (a minisign public key
                    file), besides the *.pub files in the site folder; may be
                    given more than once
  --product NAME    for list: only this product
  --reason TEXT     for recall: why, as the stations tell it
  --check           only connect: create or upgrade the tables (as a role that
                    may), and say what this role may do, with the GRANT it lacks
  --help, --version

Rights: the release engineer's role publishes and recalls:
  GRANT SELECT, INSERT ON releases, recalls TO "releaser";
stations and supervisors only read releases and recalls. A published release
is never changed: no role but the tables' owner may update or delete one.

Exit status: 0 done, 1 the database could not be reached or could not do it
(the message says why), 3 refused (the file, its signature, its words, its
number or expiry; a release to recall that is not there), 64 usage error.
)");
}

} // namespace tqx::release
