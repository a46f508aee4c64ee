// A fresh directory for one test, removed with everything in it when the
// object goes.
#pragma once

#include <string>

class TempDir {
public:
    // Creates <test temp folder><stem>XXXXXX; path() is empty if that fails.
    explicit TempDir(const std::string& stem);
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept; // removes the directory held so far
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    // path() + "/" + name
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    void Remove();
    std::string path_;
};
