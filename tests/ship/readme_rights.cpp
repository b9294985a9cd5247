/*
 * Turns the README's "Rights" section into data a test can compare with a database. One pass over
 * the section's lines sorts each table row by where it stands: rows under the matrix header become
 * sorted "role verb object" lines, other rows with a GRANT in the third cell become the grant of a
 * role. A failure is reported in the result's problem text, so callers must look there before
 * using the rest. Splitting a grant into statements is a separate step that works on the text kept
 * for a role.
 */
#include "readme_rights.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// What a cell holds in backticks.
QStringList quoted(const QString& cell) {
    static const QRegularExpression backticks(QStringLiteral("`([^`]+)`"));
    QStringList names;
    for (auto it = backticks.globalMatch(cell); it.hasNext();) {
        names << it.next().captured(1);
    }
    return names;
}

// Objects named as PostgreSQL prints a function: no space after a comma.
QStringList objectNames(const QString& cell) {
    QStringList names = quoted(cell);
    for (QString& name : names) {
        name.replace(QStringLiteral(", "), QStringLiteral(","));
    }
    return names;
}

// The pipes at both ends leave an empty piece on each side, which is cut off: "| a | b |" splits
// into four pieces and gives "a" and "b". Fewer than three pieces means no cell stands between two
// pipes.
QStringList cellsOf(const QString& line) {
    QStringList cells = line.split(u'|');
    if (cells.size() < 3) {
        return {};
    }
    cells = cells.mid(1, cells.size() - 2);
    for (QString& cell : cells) {
        cell = cell.trimmed();
    }
    return cells;
}

} // namespace

ReadmeRights readReadmeRights(const QString& readmePath) {
    ReadmeRights rights;
    QFile file(readmePath);
    if (!file.open(QIODevice::ReadOnly)) {
        rights.problem = QStringLiteral("cannot read %1").arg(readmePath);
        return rights;
    }
    const QString text = QString::fromUtf8(file.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("\n### Rights\n"));
    if (start < 0) {
        rights.problem = QStringLiteral("README has no section \"Rights\"");
        return rights;
    }
    // Searching from start + 1 steps over the section's own heading, which would otherwise be
    // found again at once.
    const qsizetype end = text.indexOf(QStringLiteral("\n### "), start + 1);
    bool inMatrix = false;
    for (const QString& line : text.mid(start, end - start).split(u'\n')) {
        if (!line.startsWith(u'|') || line.startsWith(QStringLiteral("|---"))) {
            // A rule line under the header keeps the state as it is; a line without a leading pipe
            // ends the matrix.
            inMatrix = inMatrix && line.startsWith(u'|');
            continue;
        }
        const QStringList cells = cellsOf(line);
        if (cells.value(0) == QStringLiteral("table, view or function")) {
            inMatrix = true;
            continue;
        }
        if (inMatrix) {
            // One cell for the objects and one for each role, so six with five roles; the column +
            // 1 lookup below relies on it.
            if (cells.size() != kReadmeRoles.size() + 1) {
                rights.problem = QStringLiteral("a row of the rights table has %1 cells: %2")
                                     .arg(cells.size())
                                     .arg(line);
                return rights;
            }
            for (const QString& object : objectNames(cells.at(0))) {
                for (int column = 0; column < kReadmeRoles.size(); ++column) {
                    // A loader cell "read, add" beside `loads` gives "loader read loads" and
                    // "loader add loads"; a dash gives no line.
                    for (const QString& verb : cells.at(column + 1).split(QStringLiteral(", "))) {
                        if (verb != QStringLiteral("—")) {
                            rights.allowed << QStringLiteral("%1 %2 %3")
                                                  .arg(kReadmeRoles.at(column), verb, object);
                        }
                    }
                }
            }
        } else if (cells.size() == 3 && cells.at(2).contains(QStringLiteral("GRANT "))) {
            const QStringList role = quoted(cells.at(0));
            const QStringList grant = quoted(cells.at(2));
            if (!role.isEmpty() && !grant.isEmpty()) {
                // Only the first backticked text of each cell counts, and a later row for the same
                // role replaces the earlier one.
                rights.grants.insert(role.first(), grant.first());
            }
        }
    }
    rights.allowed.sort();
    if (rights.allowed.isEmpty() || rights.grants.isEmpty()) {
        rights.problem = QStringLiteral("README's \"Rights\" has no grants or no rights table");
    }
    return rights;
}

QList<GrantStatement> splitGrants(const QString& grants) {
    static const QRegularExpression statement(
        QStringLiteral("^(GRANT \\w+(?:, \\w+)* ON(?: FUNCTION)?) (.+) (TO \\S+)$"));
    QList<GrantStatement> result;
    for (const QString& part : grants.split(u';', Qt::SkipEmptyParts)) {
        const auto match = statement.match(part.trimmed());
        // Pieces of another shape are passed over, so the result may hold fewer entries than the
        // text has statements.
        if (!match.hasMatch()) {
            continue;
        }
        GrantStatement grant{match.captured(1), {}, match.captured(3)};
        // Only commas outside parentheses separate objects: "f(text,text), g(uuid)" gives two
        // names, not three.
        int depth = 0;
        QString name;
        for (const QChar c : match.captured(2)) {
            depth += c == u'(' ? 1 : c == u')' ? -1 : 0;
            if (c == u',' && depth == 0) {
                grant.objects << name.trimmed();
                name.clear();
            } else {
                name += c;
            }
        }
        // No comma follows the last name, so it is added here.
        grant.objects << name.trimmed();
        result << grant;
    }
    return result;
}
