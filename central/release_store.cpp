/*
 * Records releases and recalls in PostgreSQL and reads back which release of a product is current,
 * over a connection the caller passes in. A recall adds a row of its own and leaves the release's
 * row alone, so the current release is worked out at each read as the highest number without a
 * recall. The SQLSTATE of a failed insert tells a refusal, caused by the release itself, from a
 * database failure.
 */
#include "release_store.h"

#include "pg_connection.h"

namespace tqx {

namespace {

constexpr const char* kUniqueViolation = "23505";
constexpr const char* kForeignKeyViolation = "23503";

// bytea travels as text parameters and results in PostgreSQL's hex form.
QByteArray byteaParameter(const QByteArray& bytes) {
    return "\\x" + bytes.toHex();
}
QByteArray byteaValue(const QByteArray& text) {
    // Text without the prefix, such as the server's escape format, gives an empty array instead of
    // wrongly decoded bytes.
    return text.startsWith("\\x") ? QByteArray::fromHex(text.mid(2)) : QByteArray();
}

} // namespace

StoreResult publishRelease(PgConnection& db, const PublishedRelease& release) {
    const ReleaseWords& w = release.words;
    const QByteArray product = w.product.toUtf8();
    // Recalled releases count here too: with 6 current and 7 recalled, the next release must be 8
    // or higher.
    const PgResult highest =
        db.exec("SELECT max(number) FROM releases WHERE product = $1", {product});
    if (!highest.ok()) {
        return {highest.errorText(), false};
    }
    // With 7 the highest, release 7 gets the first wording and release 5 the second; both name 8
    // as the next number.
    const auto notAbove = [&w](qint64 top) {
        return StoreResult{
            top == w.number
                ? QStringLiteral("release %1 of %2 is published already; a release is never "
                                 "changed. Sign the firmware again as release %3.")
                      .arg(w.number)
                      .arg(w.product)
                      .arg(top + 1)
                : QStringLiteral("release %1 of %2 is not above release %3, the highest "
                                 "published: sign the firmware again as release %4 or higher.")
                      .arg(w.number)
                      .arg(w.product)
                      .arg(top)
                      .arg(top + 1),
            true};
    };
    // max over no rows is one row holding NULL, so a product's first release passes with any
    // number.
    if (!highest.isNull(0, 0) && highest.integer(0, 0) >= w.number) {
        return notAbove(highest.integer(0, 0));
    }
    // The signature goes in as the text it is, and currentRelease reads it back the same way; only
    // the firmware needs the hex form.
    const PgResult added =
        db.exec("INSERT INTO releases (product, number, version, expires, firmware, signature, "
                "key_id, sha256) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                {product, QByteArray::number(w.number), w.version.toUtf8(),
                 w.expires.toString(Qt::ISODate).toLatin1(), byteaParameter(release.firmware),
                 release.signature, release.keyId.toLatin1(), release.sha256.toLatin1()});
    if (!added.ok()) {
        if (added.sqlState() == kUniqueViolation) {
            // Another publisher got there first.
            const PgResult again =
                db.exec("SELECT max(number) FROM releases WHERE product = $1", {product});
            // If the second read fails, the release's own number stands in for the highest, which
            // gives the "published already" wording.
            return notAbove(again.ok() ? again.integer(0, 0) : w.number);
        }
        return {added.errorText(), false};
    }
    return {};
}

StoreResult recallRelease(PgConnection& db, const QString& product, qint64 number,
                          const QString& reason) {
    // No lookup comes first: the insert itself finds out whether the release exists and whether it
    // is recalled already, so nothing can change between a check and the write.
    const PgResult added =
        db.exec("INSERT INTO recalls (product, number, reason) VALUES ($1, $2, $3)",
                {product.toUtf8(), QByteArray::number(number), reason.toUtf8()});
    if (added.ok()) {
        return {};
    }
    if (added.sqlState() == kForeignKeyViolation) {
        return {QStringLiteral("release %1 of %2 was never published; tqxload-release list "
                               "shows what was.")
                    .arg(number)
                    .arg(product),
                true};
    }
    if (added.sqlState() == kUniqueViolation) {
        return {QStringLiteral("release %1 of %2 is recalled already.").arg(number).arg(product),
                true};
    }
    return {added.errorText(), false};
}

ReleaseList listReleases(PgConnection& db, const QString& product) {
    // The window takes the highest unrecalled number of each product: of 5, 6 and 7 with 7
    // recalled, 6 is marked current. With all recalled it is NULL, and the comparison is true for
    // no row. The columns are read below by position, so their order counts.
    const PgResult r = db.exec(
        "SELECT r.product, r.number, r.version, r.expires, r.key_id, r.sha256, "
        "to_char(r.published_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI \"UTC\"'), "
        "r.published_by, to_char(c.recalled_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI "
        "\"UTC\"'), c.recalled_by, c.reason, "
        "r.number = max(r.number) FILTER (WHERE c.number IS NULL) OVER (PARTITION BY r.product) "
        "FROM releases r LEFT JOIN recalls c USING (product, number) "
        "WHERE $1 = '' OR r.product = $1 ORDER BY r.product, r.number DESC",
        {product.toUtf8()});
    ReleaseList list;
    if (!r.ok()) {
        list.problem = r.errorText();
        return list;
    }
    for (int row = 0; row < r.rows(); ++row) {
        ReleaseListing item;
        item.words = {r.text(row, 0), r.integer(row, 1), r.text(row, 2),
                      QDate::fromString(r.text(row, 3), Qt::ISODate)};
        item.keyId = r.text(row, 4);
        item.sha256 = r.text(row, 5);
        item.publishedAt = r.text(row, 6);
        item.publishedBy = r.text(row, 7);
        // The LEFT JOIN leaves the recall columns NULL for a release without a recall.
        if (!r.isNull(row, 8)) {
            item.recall =
                QStringLiteral("%1 by %2: %3").arg(r.text(row, 8), r.text(row, 9), r.text(row, 10));
        }
        item.current = r.value(row, 11) == "t";
        list.releases << item;
    }
    return list;
}

CurrentRelease currentRelease(PgConnection& db, const QString& product) {
    CurrentRelease current;
    const QByteArray name = product.toUtf8();
    const PgResult r =
        db.exec("SELECT r.number, r.firmware, r.signature FROM releases r WHERE r.product = $1 AND "
                "NOT EXISTS (SELECT 1 FROM recalls c WHERE c.product = r.product AND c.number = "
                "r.number) ORDER BY r.number DESC LIMIT 1",
                {name});
    if (!r.ok()) {
        current.problem = r.errorText();
        current.privilegeError = isPrivilegeError(r.sqlState());
        return current;
    }
    if (r.rows() == 1) {
        current.number = r.integer(0, 0);
        current.firmware = byteaValue(r.value(0, 1));
        current.signature = r.value(0, 2);
    }
    // A recall below the current release is not told. With 5 current and 6 and 7 recalled this
    // finds 7; with nothing current the bound is 0 and the newest recall is found.
    const PgResult recalled =
        db.exec("SELECT number, reason FROM recalls WHERE product = $1 AND number > $2 "
                "ORDER BY number DESC LIMIT 1",
                {name, QByteArray::number(current.number.value_or(0))});
    if (!recalled.ok()) {
        current.problem = recalled.errorText();
        return current;
    }
    if (recalled.rows() == 1) {
        current.recalledAbove = recalled.integer(0, 0);
        current.recallReason = recalled.text(0, 1);
    }
    return current;
}

} // namespace tqx
