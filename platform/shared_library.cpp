// Libraries loaded on first use.
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cstdio>

// Opens with dlopen, then lets the caller's resolve vet the handle; only a handle passing both is
// returned, and closing it is up to the caller.
void* OpenSharedLibrary(const char* name, const char* kind, const char* (*resolve)(void* handle), char* failure,
                        uint32_t failureSize) {
    // RTLD_NOW makes unresolved symbols fail here, not at a later call.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::snprintf(failure, failureSize, "%s not found: %s", kind, name);
        return nullptr;
    }
    if (const char* missing = resolve(handle)) {
        std::snprintf(failure, failureSize, "%s %s lacks %s", kind, name, missing);
        // Pointers resolve has already stored dangle after this, so callers use them only on a
        // non-null return.
        dlclose(handle);
        return nullptr;
    }
    return handle;
}
