#pragma once
// The verdict on a chunk of a flow's data: allow the rest, drop the flow, pause until resumed, or pass
// some bytes and peek at the next ones.

#include <cstdint>
#include <memory>

#include "networkextension/NEFilterVerdict.h"

namespace ne {

class NEFilterDataVerdict : public NEFilterVerdict {
  public:
    enum class Kind { allow, drop, pause, data };
    Kind kind = Kind::allow;
    uint64_t passBytes = 0;
    uint64_t peekBytes = 0;

    static std::shared_ptr<NEFilterDataVerdict> make(Kind k) {
        auto v = std::make_shared<NEFilterDataVerdict>();
        v->kind = k;
        return v;
    }
    static std::shared_ptr<NEFilterDataVerdict> allowVerdict() { return make(Kind::allow); }
    static std::shared_ptr<NEFilterDataVerdict> dropVerdict() { return make(Kind::drop); }
    static std::shared_ptr<NEFilterDataVerdict> pauseVerdict() { return make(Kind::pause); }
    static std::shared_ptr<NEFilterDataVerdict> dataVerdictWithPassBytes(uint64_t pass, uint64_t peek) {
        auto v = make(Kind::data);
        v->passBytes = pass;
        v->peekBytes = peek;
        return v;
    }
};

} // namespace ne
