#pragma once
// The fixture of kernel tracing's tests: a tracer scoped to the test's own folder, and the live
// backend on that folder with one recording client, for the tests of tracing in the backend.

#include "LinuxBpfTracer.h"
#include "LinuxEsBackend.h"
#include "LiveSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace estest {

// The live backend watching only the test's folder, with one recording client.
struct TracingBackend {
    explicit TracingBackend(const std::string& folder, std::set<std::string> refused = {}) {
        backend.setWatchedFolders({folder});
        backend.refuseTracingPrograms(std::move(refused));
        EsBackend::install(&backend);
        EXPECT_EQ(es_new_client(&client, recorder.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
    }
    ~TracingBackend() {
        if (client)
            es_delete_client(client);
        EsBackend::install(nullptr);
    }
    void subscribe(std::vector<es_event_type_t> types) {
        ASSERT_EQ(es_subscribe(client, types.data(), static_cast<uint32_t>(types.size())), ES_RETURN_SUCCESS);
    }
    // Process starts and ends, and renames; the process events come from tracing when a type that only
    // tracing gives is asked for too (signals), else from the process connector.
    void subscribeToRenames(bool traced) {
        std::vector<es_event_type_t> types = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                                              ES_EVENT_TYPE_NOTIFY_RENAME};
        if (traced)
            types.push_back(ES_EVENT_TYPE_NOTIFY_SIGNAL);
        subscribe(types);
    }
    // Waits for the exec or exit of `pid`.
    bool waitFor(es_event_type_t type, pid_t pid, es_message_t* out) {
        return recorder.waitFor(
            [&](const es_message_t& m) {
                const audit_token_t& token =
                    type == ES_EVENT_TYPE_NOTIFY_EXEC ? m.event.exec.target.audit_token : m.process.audit_token;
                return m.event_type == type && audit_token_to_pid(token) == pid;
            },
            out);
    }

    LinuxEsBackend backend;
    Recorder recorder;
    es_client_t* client = nullptr;
};

class LiveTracer : public ::testing::Test {
  protected:
    void SetUp() override {
        ES_REQUIRE_PRIVILEGE();
        tracer_.setScope({folder_.path()});
    }
    void open(size_t ringBytes = LinuxBpfTracer::kDefaultRingBytes) {
        int err = tracer_.open(ringBytes);
        if (err)
            GTEST_SKIP() << "kernel tracing unavailable here: " << tracer_.failure();
    }
    // For the live backend's tests with a short mv: the path of mv, once tracing is known to open here (the
    // test is skipped where it does not); the backend opens its own.
    std::string mvWhereTracingOpens() {
        open();
        if (IsSkipped())
            return {};
        tracer_.close();
        return realPath("/bin/mv");
    }

    // The live backend on the test's folder with `types` asked for, once tracing is known to open here;
    // null where it does not (the test is skipped) or where the backend does not trace.
    std::unique_ptr<TracingBackend> tracingBackend(const std::vector<es_event_type_t>& types) {
        open();
        if (IsSkipped())
            return nullptr;
        tracer_.close();
        auto live = std::make_unique<TracingBackend>(folder_.path());
        EXPECT_EQ(es_subscribe(live->client, types.data(), static_cast<uint32_t>(types.size())),
                  ES_RETURN_SUCCESS);
        EXPECT_TRUE(live->backend.tracing());
        return live->backend.tracing() ? std::move(live) : nullptr;
    }

    TempFolder folder_;
    LinuxBpfTracer tracer_;
};

} // namespace estest
