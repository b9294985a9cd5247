#include "firmware/firmware_scan.h"

#include "firmware/firmware_file.h"

namespace tqx {

FirmwareScan scanFirmware(const QByteArray& path, const TrustedKeys& keys,
                          const QString& copyFolder) {
    FirmwareScan result;
    // The signature first: it says whether the firmware's bytes must also be verified.
    SignaturePlan plan = planSignatureCheck(path, keys);
    if (plan.check.refused() && !plan.verifier) {
        // No byte of the file could change the verdict: a file that is not there is still
        // told as such, but nothing is read or copied.
        requireRegularFile(path);
        result.signature = plan.check;
        return result;
    }
    FirmwareFile file(path);
    result.read = true;
    result.opened = file.statusAtOpening();
    if (!copyFolder.isEmpty()) {
        result.image = FirmwareImage::createIn(copyFolder);
    }
    FileSignatureVerifier* verifier = plan.verifier.get();
    if (verifier != nullptr) {
        verifier->expectSize(file.size());
    }
    FirmwareImage* image = result.image.isValid() ? &result.image : nullptr;
    HashingBlockReader::Sink sink;
    if (verifier != nullptr || image != nullptr) {
        sink = [verifier, image](QByteArrayView block) {
            if (verifier != nullptr) {
                verifier->addData(block);
            }
            if (image != nullptr) {
                image->append(block);
            }
        };
    }
    result.check = checkFirmware([&file](char* buf, qint64 max) { return file.read(buf, max); },
                                 std::move(sink));
    result.signature = finishSignatureCheck(plan);
    return result;
}

} // namespace tqx
