/*
 * Finds the file a load should take for a product: the release the database holds as current,
 * copied into that product's folder, or the highest number already there when no connection opens.
 * followRelease asks the release store, writes the two files and prunes the folder last. The file
 * names are the only index of what is kept, so the pattern that reads them and cachedPath, which
 * builds them, must agree.
 */
#include "release_cache.h"

#include "pg_connection.h"
#include "record_schema.h"
#include "release_store.h"
#include "settings/file_locations.h"

#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>
#include <optional>

namespace tqx {

namespace {

constexpr char kSuffix[] = ".s19";

// QSaveFile fills a temporary file and puts it in place at commit, so a failed or broken-off write
// leaves the earlier file as it was.
QString writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        return QStringLiteral("%1 cannot be written (%2)").arg(path, file.errorString());
    }
    return {};
}

// The release numbers cached in folder, highest first.
QList<qint64> cachedNumbers(const QString& folder) {
    // No leading zero, so that each number has one name, and at most 16 digits, which toLongLong
    // holds without overflow. "12.s19" gives 12; "012.s19" and "12.s19.minisig" are passed over.
    static const QRegularExpression name(QStringLiteral("^([1-9][0-9]{0,15})\\.s19$"));
    QList<qint64> numbers;
    for (const QString& entry : QDir(folder).entryList(QDir::Files)) {
        if (const auto match = name.match(entry); match.hasMatch()) {
            numbers << match.captured(1).toLongLong();
        }
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    return numbers;
}

QString cachedPath(const QString& folder, qint64 number) {
    return folder + u'/' + QString::number(number) + QLatin1String(kSuffix);
}

// The firmware goes first: a stop in between leaves a lone signature, which cachedNumbers does not
// list.
void forgetCached(const QString& folder, qint64 number) {
    QFile::remove(cachedPath(folder, number));
    QFile::remove(cachedPath(folder, number) + QStringLiteral(".minisig"));
}

// With the database in reach, only its current release stays: one recalled since must not
// load while the database is out of reach.
void keepOnly(const QString& folder, std::optional<qint64> current) {
    for (const qint64 number : cachedNumbers(folder)) {
        // An empty current equals no number, so std::nullopt clears the folder; with 7, 6 and 5
        // cached and 6 current, 7 and 5 go.
        if (number != current) {
            forgetCached(folder, number);
        }
    }
}

FollowedRelease fromCache(const QString& product, const QString& folder, const QString& why) {
    const QList<qint64> numbers = cachedNumbers(folder);
    if (numbers.isEmpty()) {
        return {{},
                {},
                QStringLiteral("the central record cannot be reached (%1), and this machine "
                               "keeps no release of %2 yet. Reach the database once to take "
                               "the current release.")
                    .arg(why, product)};
    }
    return {cachedPath(folder, numbers.first()),
            {QStringLiteral("The central record cannot be reached (%1): loading release %2 of "
                            "%3 kept on this machine.")
                 .arg(why)
                 .arg(numbers.first())
                 .arg(product)},
            {}};
}

} // namespace

QString followedProductProblem(const QString& product) {
    // With no '/' and no leading '.', the name cannot lead out of the cache folder it is joined
    // to.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$"));
    if (name.match(product).hasMatch()) {
        return {};
    }
    return QStringLiteral("--release needs a product name of 1 to 64 letters, digits, '.', '_' "
                          "or '-', not starting with '.'; not \"%1\".")
        .arg(product);
}

QString releaseCacheFolder() {
    return fileLocations().traceFolder + QStringLiteral("/releases");
}

FollowedRelease followRelease(const QString& product, const QString& conninfo,
                              const QString& cacheFolder) {
    const QString folder = cacheFolder + u'/' + product;
    PgConnection db;
    if (const QString problem = db.open(conninfo); !problem.isEmpty()) {
        return fromCache(product, folder, db.openFailureText(problem));
    }
    // From here on a failure is told and the cache is not used: only a database that cannot be
    // opened leads to a kept release.
    if (const QString problem = ensureRecordSchema(db); !problem.isEmpty()) {
        return {{}, {}, problem};
    }
    const CurrentRelease current = currentRelease(db, product);
    if (!current.problem.isEmpty()) {
        QString problem =
            QStringLiteral("the releases of %1 cannot be read (%2).").arg(product, current.problem);
        if (current.privilegeError) {
            problem += QStringLiteral(" The database's administrator allows a station's role "
                                      "with: %1")
                           .arg(grantToLoaders(db.identifier(db.userName())));
        }
        return {{}, {}, problem};
    }
    FollowedRelease followed;
    // With 5, 6 and 7 published and 7 recalled, the load goes on with 6 and a note about 7. With
    // all three recalled there is no number to take, and the cache is emptied before the problem
    // is returned.
    if (current.recalledAbove) {
        const QString recalled = QStringLiteral("Release %1 of %2 was recalled (%3)")
                                     .arg(*current.recalledAbove)
                                     .arg(product, current.recallReason);
        if (!current.number) {
            keepOnly(folder, std::nullopt);
            followed.problem = recalled + QStringLiteral(": publish a new release.");
            return followed;
        }
        followed.notes << recalled + QStringLiteral("; release %1 is the newest not recalled.")
                                         .arg(*current.number);
    } else if (!current.number) {
        followed.problem = QStringLiteral("no release of %1 is published: publish one with "
                                          "tqxload-release publish.")
                               .arg(product);
        return followed;
    }
    if (!makePrivateFolder(folder)) {
        followed.problem = QStringLiteral("the release cache %1 cannot be made.").arg(folder);
        return followed;
    }
    followed.path = cachedPath(folder, *current.number);
    // A release counts as cached once its .s19 is there, so the signature is written first: a stop
    // in between leaves no new firmware that fromCache would pick without its signature.
    if (const QString problem =
            writeWhole(followed.path + QStringLiteral(".minisig"), current.signature);
        !problem.isEmpty()) {
        return {{}, {}, problem};
    }
    if (const QString problem = writeWhole(followed.path, current.firmware); !problem.isEmpty()) {
        return {{}, {}, problem};
    }
    // Pruned only after both writes succeeded, so a failed write leaves the earlier releases for a
    // load without the database.
    keepOnly(folder, current.number);
    return followed;
}

void forgetRecalledReleases(const QString& product, const QList<ReleaseListing>& releases,
                            const QString& cacheFolder) {
    if (!followedProductProblem(product).isEmpty()) {
        return;
    }
    const QString folder = cacheFolder + u'/' + product;
    for (const ReleaseListing& release : releases) {
        // Numbers are counted per product and the list may hold several products: release 5 of
        // another must not remove this one's 5.
        if (release.recall && release.words.product == product) {
            forgetCached(folder, release.words.number);
        }
    }
}

} // namespace tqx
