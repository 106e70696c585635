#pragma once
// A service for the page tests: records the recorder requests and answers them as told. As the page's proxy
// (FakeProxy), or exported by a stand-in service at the other end of a link (on QXKXpcPSExported).

#include "QXKXpcPS.h"

#include <functional>
#include <optional>
#include <vector>

namespace views {

template <typename Base> class FakeService : public Base {
  public:
    using OptError = QXKXpcPS::OptError;
    using OptData = QXKXpcPS::OptData;
    using DataList = QXKXpcPS::DataList;

    // What a start is answered with; nothing: the reply never comes.
    struct Answer {
        bool ok = true;
        OptError error;
    };
    std::optional<Answer> startAnswer = Answer{};
    bool stopAnswer = true;
    std::vector<bool> recorderCalls;
    int32_t esResult = 0;
    // Run right after a start is answered, as a record the service sends at once arrives then.
    std::function<void()> afterStartAnswer;

    void recorder(bool on, std::function<void(bool, OptError)> cb) override {
        recorderCalls.push_back(on);
        if (on) {
            if (startAnswer) {
                cb(startAnswer->ok, startAnswer->error);
                if (afterStartAnswer)
                    afterStartAnswer();
            }
        } else {
            cb(stopAnswer, std::nullopt);
        }
    }
    void tryNewEsClient(std::function<void(int32_t)> cb) override { cb(esResult); }
    void isFilterRuning(std::function<void(bool)> cb) override { cb(false); }
    void getAllProcs(std::function<void(ns::Value::Array)> cb) override { cb({}); }
    void allPids(std::function<void(ns::Bytes)> cb) override { cb({}); }
    void procInfo(int32_t, std::function<void(OptData)> cb) override { cb(std::nullopt); }
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)> cb) override { cb({}); }
    void threadsForPid(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void cpu_usage(int32_t, std::function<void(int32_t)> cb) override { cb(0); }
    void cpu_time(int32_t, std::function<void(double)> cb) override { cb(0); }
    void mmblkInfoForPid(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void fdsInfo(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void sockfdInfo(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void netList(std::function<void(ns::Value::Array)> cb) override { cb({}); }
    void proc_terminate(int32_t, std::function<void(int32_t)> cb) override { cb(0); }
    void proc_kill(int32_t, int32_t, std::function<void(bool)> cb) override { cb(false); }
    void reload(int32_t, std::function<void(ns::Value)> cb) override { cb(ns::Value()); }
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)> cb) override {
        cb(std::nullopt);
    }
    void daemons(std::string, std::function<void(OptData, OptError)> cb) override { cb(std::nullopt, std::nullopt); }
    void agents(std::string, std::function<void(OptData, OptError)> cb) override { cb(std::nullopt, std::nullopt); }
    void plist(std::string, bool, std::function<void(bool, OptError)> cb) override { cb(false, std::nullopt); }
    void deletePlist(std::string, std::function<void(bool, OptError)> cb) override { cb(false, std::nullopt); }
};

using FakeProxy = FakeService<QXKXpcPS>;

} // namespace views
