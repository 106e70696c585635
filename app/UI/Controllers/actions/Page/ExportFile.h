#pragma once

#include <string>
#include <string_view>

// Writes a file in place of another without ever losing the old one: the text goes to a new file in the
// same folder, every write checked; only once all of it is on the disk does the new file take the old one's
// name (the old file's permissions carried over). A failure leaves the old file as it was, removes the new
// one and keeps a message for the user.
class ExportFile {
  public:
    ExportFile() = default;
    ~ExportFile();
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    // Makes the new file beside `path`; false (with error()) when the folder refuses it.
    bool open(const std::string& path);
    // Appends text (buffered); false once any write failed.
    bool write(std::string_view text);
    // Writes what is buffered, syncs, closes and renames over the path; false (with error()) on any failure,
    // after which the new file is gone.
    bool commit();
    // Drops the new file; the old one stays.
    void abandon();

    bool failed() const { return !error_.empty(); }
    // The text shown to the user after a failure: the path and the system's reason.
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

  private:
    bool flush();
    bool writeAll(std::string_view text);
    void fail(const char* what, int err);

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    std::string buffer_;
    std::string error_;
};
