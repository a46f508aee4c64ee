/*
 * Holds the loaded capture's state, cleared whole when a read fails.
 */
#include <cstring>

#include "capture/id666_tag.h"
#include "capture/loader.h"

SpcMemoryBlock CaptureImage;
ResetRegisterSet ResetRegisters = {0xFFC0, 0, 0, 0, 0, 0xFF, 0};

void ResetCaptureState() {
    std::memset(&CaptureImage, 0, sizeof CaptureImage);
    // Keep equal to the initialiser above.
    ResetRegisters = {0xFFC0, 0, 0, 0, 0, 0xFF, 0};
    ResetCaptureTag();
}
