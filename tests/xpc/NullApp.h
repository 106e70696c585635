#pragma once
// The app's end of the link for tests and benchmarks that only need something to be there: every call the
// service makes to the app is taken and ignored. Override what a test wants to see.

#include <cstdint>
#include <string>

#include "TarvexP.h"

struct NullApp : TarvexPExported {
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {}
    void updated() override {}
    void createNewProc(const ns::Value&) override {}
    void destroyProc(const ns::Value&) override {}
    void destroyPid(int32_t) override {}
    void monAction(const ns::Bytes&) override {}
};
