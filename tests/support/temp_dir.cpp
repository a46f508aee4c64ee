/*
 * Makes a uniquely named directory with mkdtemp and removes it with the object; an empty path_
 * means that none is held, be it after a failed creation, a move or a removal.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

TempDir::TempDir(const std::string& stem) {
    const std::string pattern = testing::TempDir() + stem + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp rewrites the X's in place, so it needs a writable, terminated copy.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        Remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempDir::Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}
