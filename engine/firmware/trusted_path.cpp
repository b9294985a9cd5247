/*
 * Resolves a path one component at a time, as the kernel would, and judges the owner and mode of
 * each folder and of the end. Pending components wait in a list; a link puts its target's
 * components at the front, so the folders it leads through are judged like the others. The walk
 * stops at the first system error or rights problem, and only a walk that reaches the end fills in
 * the resolved path.
 */
#include "firmware/trusted_path.h"

#include <QFile>
#include <QList>
#include <cerrno>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace tqx {

namespace {

// As the kernel allows when it resolves a name.
constexpr int kMostLinks = 40;

QString userName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) {
        return QString::fromLocal8Bit(pw->pw_name);
    }
    return QStringLiteral("uid %1").arg(uid);
}

QString groupName(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) {
        return QString::fromLocal8Bit(gr->gr_name);
    }
    return QStringLiteral("gid %1").arg(gid);
}

QString modeText(mode_t mode) {
    // Only the permission, setuid, setgid and sticky bits are kept, in four octal digits: a
    // regular file's 0100664 gives "0664", and a sticky folder open to all gives "1777".
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// Who other than root and user owns the entry at path, with the mend; empty when nobody.
QString ownedByOthers(const QByteArray& path, const struct stat& st, uid_t user) {
    if (st.st_uid == 0 || st.st_uid == user) {
        return {};
    }
    return QStringLiteral("%1 belongs to %2 (mode %3), and only root or %4 may own a trusted "
                          "key or a folder on its way; mend it with: sudo chown root %1")
        .arg(QFile::decodeName(path), userName(st.st_uid), modeText(st.st_mode), userName(user));
}

// What lets someone other than root and user change the entry at path; empty when nothing.
// `onTheWay`: a folder passed through, where a root-owned sticky folder may be open to all.
QString othersMayChange(const QByteArray& path, const struct stat& st, uid_t user, bool onTheWay) {
    if (QString owner = ownedByOthers(path, st, user); !owner.isEmpty()) {
        return owner;
    }
    // The sticky exemption is for folders passed through only. With mode 1777 and owner root, a
    // folder on the way passes, while the same folder as the end is reported.
    const bool stickyOfRoot =
        onTheWay && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    // Mode 0664 leaves 0020, the group alone; 0666 leaves 0022, the group and anyone.
    const mode_t open = st.st_mode & (S_IWGRP | S_IWOTH);
    if (open == 0 || stickyOfRoot) {
        return {};
    }
    const QString group = groupName(st.st_gid);
    const QString who = open == (S_IWGRP | S_IWOTH)
                            ? QStringLiteral("its group %1 and anyone").arg(group)
                        : open == S_IWGRP ? QStringLiteral("its group %1").arg(group)
                                          : QStringLiteral("anyone");
    // Only the owner or root may change a mode, so sudo is suggested when the entry is not the
    // user's own.
    const QString sudo = st.st_uid != user ? QStringLiteral("sudo ") : QString();
    return QStringLiteral("%1 may be changed by %2 (owner %3, mode %4), so the keys may be "
                          "swapped; mend it with: %5chmod go-w %1")
        .arg(QFile::decodeName(path), who, userName(st.st_uid), modeText(st.st_mode), sudo);
}

// Empty parts and "." fall away, so "/a//./b" gives a, b. A ".." is kept, because its meaning
// depends on where the links before it lead.
QList<QByteArray> components(const QByteArray& path) {
    QList<QByteArray> parts;
    for (const QByteArray& part : path.split('/')) {
        if (!part.isEmpty() && part != ".") {
            parts << part;
        }
    }
    return parts;
}

QByteArray joined(const QByteArray& folder, const QByteArray& name) {
    return folder == "/" ? folder + name : folder + '/' + name;
}

} // namespace

TrustedPathWalk walkTrustedPath(const QByteArray& path, uid_t user) {
    TrustedPathWalk walk;
    QByteArray start = path;
    if (!start.startsWith('/')) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            walk.systemError = errno;
            return walk;
        }
        start = joined(QByteArray(cwd), path);
    }
    QByteArray here = "/";
    if (::stat("/", &walk.last) != 0) {
        walk.systemError = errno;
        return walk;
    }
    struct stat hereStatus = walk.last; // the folder reached so far
    if (walk.problem = othersMayChange(here, walk.last, user, true); !walk.problem.isEmpty()) {
        return walk;
    }
    QList<QByteArray> todo = components(start);
    int links = 0;
    while (!todo.isEmpty()) {
        const QByteArray part = todo.takeFirst();
        if (part == "..") {
            // here never contains a link, so cutting its last name gives the real parent: "/a/b"
            // becomes "/a", and "/a" or "/" becomes "/". That parent was judged on the way down,
            // so only its status is fetched again for the link check.
            const qsizetype slash = here.lastIndexOf('/');
            here.truncate(slash > 0 ? slash : 1);
            if (::stat(here.constData(), &hereStatus) != 0) {
                walk.systemError = errno;
                return walk;
            }
            continue;
        }
        const QByteArray next = joined(here, part);
        struct stat st {};
        // lstat shows a link itself; stat would follow it and hide the folders in between from the
        // check.
        if (::lstat(next.constData(), &st) != 0) {
            walk.systemError = errno;
            return walk;
        }
        if (S_ISLNK(st.st_mode)) {
            // The link may be replaced by whoever may write its folder, judged on the way
            // here; in a sticky folder open to all, by its owner too.
            if ((hereStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                walk.problem = ownedByOthers(next, st, user);
                if (!walk.problem.isEmpty()) {
                    return walk;
                }
            }
            // Counted over the whole walk, so links that lead to each other end with ELOOP: the
            // 40th is followed, the 41st is not.
            if (++links > kMostLinks) {
                walk.systemError = ELOOP;
                return walk;
            }
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(next.constData(), target.data(), size_t(target.size()));
            // readlink adds no terminator and cuts a long target silently, so a completely filled
            // buffer counts as too long.
            if (n < 0 || n >= target.size()) {
                walk.systemError = n < 0 ? errno : ENAMETOOLONG;
                return walk;
            }
            target.truncate(n);
            // An absolute target starts again from the root. A relative one goes on from here,
            // which is still the folder holding the link.
            if (target.startsWith('/')) {
                here = "/";
                if (::stat("/", &hereStatus) != 0) {
                    walk.systemError = errno;
                    return walk;
                }
            }
            // With /etc/keys linked to /srv/k, the path /etc/keys/x.pub leaves srv, k, x.pub to
            // walk.
            todo = components(target) + todo;
            continue;
        }
        const bool atEnd = todo.isEmpty();
        if (!atEnd && !S_ISDIR(st.st_mode)) {
            walk.systemError = ENOTDIR;
            return walk;
        }
        if (walk.problem = othersMayChange(next, st, user, !atEnd); !walk.problem.isEmpty()) {
            return walk;
        }
        walk.last = st;
        hereStatus = st;
        here = next;
    }
    walk.resolved = here;
    return walk;
}

// The effective user is taken, as that is the identity the kernel checks when the process opens
// files.
TrustedPathWalk walkTrustedPath(const QByteArray& path) {
    return walkTrustedPath(path, ::geteuid());
}

} // namespace tqx
