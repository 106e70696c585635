#pragma once

#include <cstdint>
#include <exception>
#include <string>

// A failure of the signer look-up, with its status: the error number of an unreadable package database, or 0
// when no package owns the program.
class CError : public std::exception {
  public:
    enum Case { err };
    explicit CError(int64_t status) : status(status) {}
    const Case kind = err;
    const int64_t status;
    const char* what() const noexcept override { return "CError.err"; }
};

// Who vouches for a program: the Debian package that installed the file at the path (an absolute path; the
// file is not opened or run). Throws CError when there is none.
std::string codeSigningSummary(const std::string& path);
