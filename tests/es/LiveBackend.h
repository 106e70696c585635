#pragma once
// The fixture of the live backend's tests: a backend that marks only the test's own folder, with one
// recording client; and the fanotify marks that this process holds.

#include "LinuxEsBackend.h"
#include "LiveSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace estest {

class LiveBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        ES_REQUIRE_PRIVILEGE();
        backend_ = std::make_unique<LinuxEsBackend>();
        // Only the test's own folder is ever marked.
        backend_->setWatchedFolders({folder_.path()});
        EsBackend::install(backend_.get());
    }
    void TearDown() override {
        if (client_)
            es_delete_client(client_);
        EsBackend::install(nullptr);
        backend_.reset();
    }
    void connect(std::vector<es_event_type_t> events) {
        ASSERT_EQ(es_new_client(&client_, recorder_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
        ASSERT_EQ(es_subscribe(client_, events.data(), static_cast<uint32_t>(events.size())),
                  ES_RETURN_SUCCESS);
    }

    TempFolder folder_;
    Recorder recorder_;
    std::unique_ptr<LinuxEsBackend> backend_;
    es_client_t* client_ = nullptr;
};

// Marks that this process's fanotify groups hold, from their fdinfo: "fanotify ino:<hex> ..." for
// a folder, "fanotify sdev:..." for a whole filesystem, "fanotify mnt_id:..." for a mount.
inline std::vector<std::string> fanotifyMarks() {
    std::vector<std::string> marks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.string() != "anon_inode:[fanotify]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("fanotify ", 0) == 0 && line.rfind("fanotify flags:", 0) != 0)
                marks.push_back(line);
    }
    return marks;
}

} // namespace estest
