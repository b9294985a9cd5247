// Where the settings file, the trace files and the help document live, decided once per
// process so that the window and the command line agree.
//
// Portable layout: when the program's folder holds TQXLoad.ini, or is writable (and is not the
// folder the program is installed in), everything stays beside the program.
// Installed layout: otherwise the settings file is $XDG_CONFIG_HOME/tqxload/TQXLoad.ini
// (~/.config/...), traces go to $XDG_STATE_HOME/tqxload/ (~/.local/state/...), and the site
// file /etc/tqxload/TQXLoad.ini, only ever read, stands in while the user has no file yet.
// The per-user folders are created (mode 0700) only when something is written there.
// The site's trusted release keys (/etc/tqxload/trusted-keys/) apply in either layout.
#pragma once

#include <QString>

namespace tqx {

inline constexpr char kSettingsFileName[] = "TQXLoad.ini";

enum class FileLayout { Portable, Installed };

struct FileLocations {
    FileLayout layout = FileLayout::Portable;
    QString settingsFile;          // read and written
    QString siteSettingsFile;      // read while settingsFile does not exist; empty when none
    QString traceFolder;           // no trailing "/"
    QString siteTrustedKeysFolder; // only read; empty when none
};

// Everything the decision depends on, so that it can be made for any situation.
struct LocationInputs {
    QString programFile;      // full path of the running executable
    QString home;             // the user's home folder
    QString xdgConfigHome;    // as in the environment; ignored unless absolute
    QString xdgStateHome;     // likewise
    QString installedBinDir;  // the folder the program is installed in, when known
    QString siteSettingsFile; // the site-wide defaults file
    QString siteTrustedKeysFolder;
};

FileLocations decideFileLocations(const LocationInputs& inputs);

// The inputs of this process: its executable, its environment, its build's install folders.
LocationInputs currentLocationInputs();

// Decided on first use, then the same for the life of the process.
const FileLocations& fileLocations();

// The trace file of the running program: its name with ".trc" for its extension, in the
// trace folder.
QString traceFilePath();
// The trace file for a program file: its extension replaced by ".trc", or ".trc" appended
// when the name has none.
QString traceFileNameFor(const QString& programFile);

// Creates folder and any missing parents with mode 0700. True when it exists afterwards.
bool makePrivateFolder(const QString& folder);

// The help document: beside the program first, then in the installed share/tqxload/.
// When neither exists, the path beside the program (so that a message can name it).
QString helpDocumentPath(const QString& fileName);
// The same for any program file.
QString helpDocumentPathFor(const QString& programFile, const QString& fileName);

} // namespace tqx
