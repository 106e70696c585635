#pragma once
#include <cstdint>
#include <optional>

// The kind of client that a connection announces when it registers.
enum class QXClientType : int64_t {
    unknown = 0,
    mainApp = 1, // the app: the only kind the service admits
    helper = 2,
    tool = 3,
};

// Fails (empty) for any raw value but 0 to 3.
inline std::optional<QXClientType> QXClientTypeFromRaw(int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return QXClientType(raw);
}
