/*
 * Takes one command line through parsing, connecting and a single action, and turns the outcome
 * into messages and an exit status. Problems travel as text: an empty string means success, and
 * the first problem found ends the run. A file is checked against the trusted keys before
 * publishRelease gets it. Results go to stdout and failures to stderr.
 */
#include "release_command.h"

#include "firmware/trusted_keys.h"
#include "pg_connection.h"
#include "process/command_line.h"
#include "process/shared_options.h"
#include "process/wall_clock.h"
#include "record_schema.h"
#include "release_file.h"
#include "release_options.h"
#include "release_store.h"
#include "text/safe_text.h"
#include "tqx_config.h"

#include <QDateTime>
#include <QFile>
#include <cstdio>

using namespace tqx;
using namespace tqx::release;

namespace {

constexpr int kExitFailed = 1;
// Kept apart from 1 so that a script can tell a release turned down from a run that failed;
// releaseHelpText lists both numbers, so change them together.
constexpr int kExitRefused = 3;

// One line, whatever a file name, a reason or the server put in it.
void printLine(FILE* to, const QString& text) {
    // The newline stands in the format, outside the text given to safeText, and %s keeps a percent
    // sign in that text from being read as a format.
    std::fprintf(to, "%s\n", safeText(text).toLocal8Bit().constData());
    // stdout is buffered when it goes to a pipe or file; flushing each line keeps it in order with
    // stderr.
    std::fflush(to);
}

int fail(const QString& problem, int status = kExitFailed) {
    printLine(stderr, QStringLiteral("tqxload-release: %1").arg(problem));
    return status;
}

int finish(const StoreResult& result, const QString& done) {
    if (!result.problem.isEmpty()) {
        // A problem exits 3 only when the store marked it as refused, otherwise 1.
        return fail(result.problem, result.refused ? kExitRefused : kExitFailed);
    }
    printLine(stdout, done);
    return 0;
}

int publish(PgConnection& db, const ReleaseOptions& options) {
    const TrustedKeysLoad keys = loadTrustedKeys(options.trustedKeys);
    if (!keys.error.isEmpty()) {
        return fail(keys.error, kExitRefused);
    }
    const PublishableRelease file = readPublishable(options.file, keys.keys, todayUtc());
    if (!file.problem.isEmpty()) {
        return fail(file.problem, kExitRefused);
    }
    const ReleaseWords& w = file.release.words;
    // The number fills %1, then the five strings fill %2 to %6 in one pass, so a percent sign in a
    // product or version is not taken for a placeholder. %2 stands twice and both get the product.
    return finish(publishRelease(db, file.release),
                  QStringLiteral("Published release %1 of %2 (version %3, expires %4, signed "
                                 "with key %5, SHA-256 %6): stations following %2 load it next.")
                      .arg(w.number)
                      .arg(w.product, w.version, w.expires.toString(Qt::ISODate),
                           file.release.keyId, file.release.sha256));
}

int list(PgConnection& db, const ReleaseOptions& options) {
    const ReleaseList listed = listReleases(db, options.product);
    if (!listed.problem.isEmpty()) {
        return fail(listed.problem);
    }
    if (listed.releases.isEmpty()) {
        printLine(stdout,
                  options.product.isEmpty()
                      ? QStringLiteral("No release is published.")
                      : QStringLiteral("No release of %1 is published.").arg(options.product));
        // Nothing published is an answer, not a failure.
        return 0;
    }
    QString product;
    for (const ReleaseListing& r : listed.releases) {
        // A heading is printed whenever the product differs from the row before, so rows of one
        // product must arrive together or its heading repeats.
        if (r.words.product != product) {
            product = r.words.product;
            printLine(stdout, product + u':');
        }
        // The recall is tested first, so a recalled release is not shown as current.
        const QString state = r.recall    ? QStringLiteral("recalled %1").arg(*r.recall)
                              : r.current ? QStringLiteral("current")
                                          : QStringLiteral("superseded");
        printLine(stdout,
                  QStringLiteral("  release %1  version %2  expires %3  published %4 by "
                                 "%5  key %6  sha256 %7  %8")
                      .arg(r.words.number)
                      .arg(r.words.version, r.words.expires.toString(Qt::ISODate), r.publishedAt,
                           r.publishedBy, r.keyId, r.sha256.left(12), state));
    }
    return 0;
}

} // namespace

int tqx::release::runReleaseCommand(const QStringList& arguments) {
    // 1. What was asked.
    const ParsedReleaseLine parsed = parseReleaseLine(arguments);
    if (!parsed.error.isEmpty()) {
        return refuseUsage(QStringLiteral("tqxload-release"), parsed.error);
    }
    const ReleaseOptions& options = parsed.options;
    if (options.help) {
        return printHelp(releaseHelpText());
    }
    if (options.version) {
        return printVersion(QStringLiteral("tqxload-release"));
    }

    // 2. Only the check: the tables made or upgraded, and what this role may do.
    if (options.check) {
        // checkDatabase gets the connection text itself; this path returns before db is opened.
        const CheckResult checked = checkDatabase(options.conninfo);
        if (!checked.problem.isEmpty()) {
            return fail(checked.problem);
        }
        for (const QString& line : checked.summary) {
            printLine(stdout, line);
        }
        return 0;
    }

    // 3. The database, at this program's layout.
    PgConnection db;
    if (const QString problem = db.open(options.conninfo); !problem.isEmpty()) {
        return fail(db.openFailureText(problem));
    }
    // A problem here stops the run before any action starts; list passes through this step too.
    if (const QString problem = ensureRecordSchema(db); !problem.isEmpty()) {
        return fail(problem);
    }

    // 4. The action.
    switch (options.action) {
    case ReleaseAction::Publish:
        return publish(db, options);
    case ReleaseAction::List:
        return list(db, options);
    case ReleaseAction::Recall:
        return finish(recallRelease(db, options.product, options.number, options.reason),
                      QStringLiteral("Recalled release %1 of %2: stations following %2 load it "
                                     "no more.")
                          .arg(options.number)
                          .arg(options.product));
    // parseReleaseLine reports an error when no action fits, and --check has returned above, so a
    // line it accepts does not end here.
    case ReleaseAction::None:
        break;
    }
    return refuseUsage(QStringLiteral("tqxload-release"), QStringLiteral("Nothing to do."));
}
