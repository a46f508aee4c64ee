// The result of an operation that can fail: a failure carries the text that
// the caller prints.
#pragma once

struct Result {
    bool ok;
    const char* message; // null on success
    static constexpr Result Success() { return {true, nullptr}; }
    static constexpr Result Failure(const char* text) { return {false, text}; }
};
