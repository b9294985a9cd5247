// Everything a load needs to know of its firmware, from one opening and one read of the file:
// the check, its SHA-256, the signature's verdict, and (for a load) the private copy that the
// load then sends. What was checked, what was verified and what is sent are therefore the
// same bytes, whatever happens to the file or its name meanwhile.
#pragma once

#include "firmware/firmware_check.h"
#include "firmware/firmware_image.h"
#include "firmware/signature_check.h"
#include "firmware/trusted_keys.h"

#include <QByteArray>
#include <QString>
#include <sys/stat.h>

namespace tqx {

struct FirmwareScan {
    // False when the signature alone refused the file (trusted keys, and no signature that
    // could verify): it was then not opened for reading, and only `signature` tells.
    bool read = false;
    FirmwareCheck check;
    SignatureCheck signature;
    FirmwareImage image;   // the bytes checked, when a copy was asked for
    struct stat opened {}; // the file as it was when opened
};

// Reads the file at path (8-bit file name) once. With copyFolder, the bytes are also copied
// into a private image there. Throws FileError when the file is not there, cannot be opened or
// read, or is not a regular file (nothing else is opened), and FirmwareCopyError when the copy
// cannot be made. With trusted keys and no signature that may verify, the file is only looked
// at, never read.
FirmwareScan scanFirmware(const QByteArray& path, const TrustedKeys& keys,
                                   const QString& copyFolder = {});

} // namespace tqx
