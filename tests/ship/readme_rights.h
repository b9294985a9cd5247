// README's "Rights" section as the tests read it: the grant that each role is given, and what
// each role may then do, as lines "role verb object" (verbs: read, add, write, execute;
// functions named as PostgreSQL's regprocedure prints them, "f(text,text)").
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

struct ReadmeRights {
    QMap<QString, QString> grants; // role -> its GRANT statements, as README gives them
    QStringList allowed;           // "role verb object", sorted
    QString problem;               // README could not be read as expected, or empty
};

// Roles in the order of the table's columns: owner, loader, supervisor, release engineer, any
// other role.
inline const QStringList kReadmeRoles{QStringLiteral("tqxload_owner"), QStringLiteral("loader"),
                                      QStringLiteral("supervisor"), QStringLiteral("releaser"),
                                      QStringLiteral("visitor")};

ReadmeRights readReadmeRights(const QString& readmePath);

// A grant's statements split one by one, each into what it names: "GRANT INSERT ON loads TO
// loader; GRANT SELECT ON a, b TO x;" -> the statements with their object lists kept apart,
// so that a test can grant only the objects that exist at an earlier layout.
struct GrantStatement {
    QString head;        // "GRANT INSERT ON" or "GRANT EXECUTE ON FUNCTION"
    QStringList objects; // "loads", "tqxload_has_load(uuid)"
    QString tail;        // "TO loader"
};
QList<GrantStatement> splitGrants(const QString& grants);
