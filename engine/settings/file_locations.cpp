/*
 * Works out where settings, traces and help documents live, and creates private folders.
 * currentLocationInputs() gathers the executable, environment and install paths;
 * decideFileLocations() turns them into a layout, only looking at the disk; fileLocations() keeps
 * the first answer for the whole process. traceFilePath() builds on that answer, while the help
 * lookup starts from the program's folder in either layout.
 */
#include "settings/file_locations.h"

#include "settings/executable_path.h"
#include "tqx_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr char kFolderName[] = "tqxload";

// "/opt/a/tool" gives "/opt/a" and "/tool" gives an empty string. Without any slash the index is
// -1 and left() returns the whole text, so callers pass full paths.
QString folderOf(const QString& file) {
    return file.left(file.lastIndexOf(QLatin1Char('/')));
}

// Judged by the mode bits as well as by access(), so that a folder without any write bit
// counts as read-only also for root.
bool writableFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
           ::access(path.constData(), W_OK | X_OK) == 0;
}

bool sameFolder(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) {
        return false;
    }
    const QString ca = QFileInfo(a).canonicalFilePath();
    // canonicalFilePath() resolves links and is empty for a path that does not exist, so two
    // missing folders do not count as the same.
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

QString xdgFolder(const QString& fromEnvironment, const QString& home, const char* fallback) {
    // An unset variable is empty and so not absolute: with home "/home/u" and fallback ".config"
    // the result is "/home/u/.config".
    if (QDir::isAbsolutePath(fromEnvironment)) {
        return QDir::cleanPath(fromEnvironment);
    }
    return QDir::cleanPath(home + QLatin1Char('/') + QLatin1String(fallback));
}

QString homeFolder() {
    const QString fromEnvironment = qEnvironmentVariable("HOME");
    if (QDir::isAbsolutePath(fromEnvironment)) {
        return fromEnvironment;
    }
    // Without a usable HOME, the password entry of the effective user decides, and the root folder
    // is the last resort.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir) {
        return QFile::decodeName(entry->pw_dir);
    }
    return QDir::rootPath();
}

} // namespace

FileLocations decideFileLocations(const LocationInputs& in) {
    const QString programFolder = folderOf(in.programFile);
    const QString beside = programFolder + QLatin1Char('/') + QLatin1String(kSettingsFileName);
    FileLocations where;
    // A policy of the site, not a default: a portable copy keeps to it as well.
    where.siteTrustedKeysFolder = in.siteTrustedKeysFolder;
    struct stat st {};
    // lstat() does not follow links, so a settings file that is a link counts even when its target
    // is missing.
    const bool holdsSettings = ::lstat(QFile::encodeName(beside).constData(), &st) == 0;
    const bool installedHere = sameFolder(programFolder, in.installedBinDir);
    // A settings file beside the program decides for Portable even in a read-only or install
    // folder. Otherwise the install folder is excluded by name, since root may well be able to
    // write there. Portable leaves siteSettingsFile empty, so the site's defaults are not
    // consulted.
    if (holdsSettings || (writableFolder(programFolder) && !installedHere)) {
        where.layout = FileLayout::Portable;
        where.settingsFile = beside;
        where.traceFolder = programFolder;
        return where;
    }
    const QString config = xdgFolder(in.xdgConfigHome, in.home, ".config");
    const QString state = xdgFolder(in.xdgStateHome, in.home, ".local/state");
    where.layout = FileLayout::Installed;
    where.settingsFile = config + QLatin1Char('/') + QLatin1String(kFolderName) + QLatin1Char('/') +
                         QLatin1String(kSettingsFileName);
    where.siteSettingsFile = in.siteSettingsFile;
    where.traceFolder = state + QLatin1Char('/') + QLatin1String(kFolderName);
    return where;
}

LocationInputs currentLocationInputs() {
    LocationInputs in;
    in.programFile = executableFilePath();
    in.home = homeFolder();
    in.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    in.xdgStateHome = qEnvironmentVariable("XDG_STATE_HOME");
    in.installedBinDir = QString::fromUtf8(kInstallBinDir);
    in.siteSettingsFile = QString::fromUtf8(kSiteSettingsFile);
    in.siteTrustedKeysFolder = QString::fromUtf8(kSiteTrustedKeysFolder);
    return in;
}

const FileLocations& fileLocations() {
    // Initialised on the first call only; later changes to the environment or the folders do not
    // move the files.
    static const FileLocations decided = decideFileLocations(currentLocationInputs());
    return decided;
}

QString traceFileNameFor(const QString& programFile) {
    const int slash = int(programFile.lastIndexOf(QLatin1Char('/')));
    const int dot = int(programFile.lastIndexOf(QLatin1Char('.')));
    // A dot before the last slash belongs to a folder: "/opt/v1.2/tool" becomes
    // "/opt/v1.2/tool.trc", while "/opt/tool.bin" becomes "/opt/tool.trc".
    if (dot > slash) {
        return programFile.left(dot) + QStringLiteral(".trc");
    }
    return programFile + QStringLiteral(".trc");
}

QString traceFilePath() {
    const QString name = QFileInfo(traceFileNameFor(executableFilePath())).fileName();
    return fileLocations().traceFolder + QLatin1Char('/') + name;
}

bool makePrivateFolder(const QString& folder) {
    const QString clean = QDir::cleanPath(folder);
    struct stat st {};
    // stat() follows links, so a link to a folder is accepted. A folder that already exists keeps
    // its mode, and anything else of that name is a failure.
    if (::stat(QFile::encodeName(clean).constData(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    // Parents are made first: for "/a/b/c" with only "/a" there, the calls go down to "/a", then
    // make "/a/b" and "/a/b/c". The test slash > 0 ends the recursion at the root or at a bare
    // name.
    if (slash > 0 && !makePrivateFolder(clean.left(slash))) {
        return false;
    }
    // EEXIST counts as success because another process may create the folder between the stat()
    // and this call.
    return ::mkdir(QFile::encodeName(clean).constData(), 0700) == 0 || errno == EEXIST;
}

QString helpDocumentPath(const QString& fileName) {
    return helpDocumentPathFor(executableFilePath(), fileName);
}

QString helpDocumentPathFor(const QString& programFile, const QString& fileName) {
    const QString programFolder = folderOf(programFile);
    const QString beside = programFolder + QLatin1Char('/') + fileName;
    const QString installed = QDir::cleanPath(
        programFolder + QLatin1Char('/') + QString::fromUtf8(kBinDirToDataDir) + QLatin1Char('/') +
        QLatin1String(kFolderName) + QLatin1Char('/') + fileName);
    for (const QString& candidate : {beside, installed}) {
        // isFile() passes over a folder of the same name.
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return beside;
}

} // namespace tqx
