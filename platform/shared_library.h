// A library loaded on first use (libarchive, libsndfile): opened once and
// kept for the rest of the run, its entry points looked up by the wrapper.
#pragma once

#include <cstdint>

// Opens the library `name`; resolve looks up its entry points in the handle
// and returns the name of the first one missing (nullptr: all found). On
// failure nothing stays loaded, nullptr is returned and failure holds
// "<kind> not found: <name>" or "<kind> <name> lacks <entry point>".
void* OpenSharedLibrary(const char* name, const char* kind, const char* (*resolve)(void* handle), char* failure,
                        uint32_t failureSize);
