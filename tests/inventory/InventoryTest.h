#pragma once
// Helpers of the inventory screens' tests.

#include <QCoreApplication>
#include <QString>
#include <QTest>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

// Texts in test messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace inventory {

// The run's private folder (made by main).
extern std::string gRun;

inline void removeTree(const std::string& path) {
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the event loop (and with it the main queue) until `done` holds or the time is up.
inline bool waitFor(const std::function<bool()>& done, int milliseconds = 30000) {
    return QTest::qWaitFor(done, milliseconds);
}

// Runs what is queued for the main thread now.
inline void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace inventory
