#pragma once
#include <cstdint>
#include <string>

#include "foundation/Value.h"

namespace ns {

// An error with a domain, a code and a dictionary of details.
struct Error {
    std::string domain;
    int64_t code = 0;
    Value::Dict userInfo;

    // The "NSLocalizedDescription" entry when present, else a text made of domain and code.
    std::string localizedDescription() const;
    std::string description() const;

    Value toValue() const;
    static bool fromValue(const Value& v, Error& out);

    bool operator==(const Error&) const = default;
};

// Domains and codes of the connection layer.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kXPCConnectionInterrupted = 4097;
inline constexpr int64_t kXPCConnectionInvalid = 4099;
inline constexpr int64_t kXPCConnectionReplyInvalid = 4101;

} // namespace ns
