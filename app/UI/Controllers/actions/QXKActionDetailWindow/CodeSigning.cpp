/*
 * Asks the package database which package owns a file and turns a missing answer into a CError.
 */
#include "CodeSigning.h"

#include "security/PackageOwner.h"

std::string codeSigningSummary(const std::string& path) {
    int error = 0;
    if (auto owner = security::PackageOwner::owningPackage(path, &error))
        return *owner;
    throw CError(error);
}
