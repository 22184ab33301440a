#pragma once

#include <stdexcept>
#include <string>

// Failures of the PE header reader. what() is the exact text shown to the user.
namespace tarvix::pe {

class PEError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file could not be opened: "Cannot open file <path>".
class FileOpenError : public PEError {
public:
    explicit FileOpenError(const std::string& path);
};

// A read that must be complete met the end of the file: "Stream read error".
class StreamReadError : public PEError {
public:
    StreamReadError();
};

}  // namespace tarvix::pe
