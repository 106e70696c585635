#pragma once
// The record of one process: ids, user and group, memory and I/O figures, paths,
// command line, display name, bundle, state, flags, start and end time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "RTSCObject.h"

// Each property X has a backing field _X, a getter X() and a setter setX(...).
#define QXK_PROCESS_NUMBER_PROPERTIES(M)                                                                     \
    M(int32_t, pid, Pid, "i")                                                                                \
    M(int32_t, ppid, Ppid, "i")                                                                              \
    M(int32_t, pgid, Pgid, "i")                                                                              \
    M(uint32_t, am, Am, "I")                                                                                 \
    M(uint32_t, uid, Uid, "I")                                                                               \
    M(uint32_t, gid, Gid, "I")                                                                               \
    M(uint32_t, ruid, Ruid, "I")                                                                             \
    M(uint32_t, rgid, Rgid, "I")                                                                             \
    M(uint32_t, svuid, Svuid, "I")                                                                           \
    M(uint32_t, svgid, Svgid, "I")                                                                           \
    M(uint64_t, mem_phys, Mem_phys, "Q")                                                                     \
    M(uint64_t, mem_virtual, Mem_virtual, "Q")                                                               \
    M(uint64_t, mem_resident, Mem_resident, "Q")                                                             \
    M(uint64_t, mem_share, Mem_share, "Q")                                                                   \
    M(uint64_t, mem_special, Mem_special, "Q")                                                               \
    M(uint64_t, mem_couldClean, Mem_couldClean, "Q")                                                         \
    M(uint64_t, cpu_time, Cpu_time, "Q")                                                                     \
    M(bool, sandBox, SandBox, "c")                                                                           \
    M(uint32_t, machPort, MachPort, "I")                                                                     \
    M(bool, restricted, Restricted, "c")                                                                     \
    M(uint32_t, stat, Stat, "I")                                                                             \
    M(uint32_t, flags, Flags, "I")

#define QXK_PROCESS_TEXT_PROPERTIES_A(M)                                                                     \
    M(path, Path)                                                                                            \
    M(cmdln, Cmdln)                                                                                          \
    M(curdir, Curdir)                                                                                        \
    M(rootdir, Rootdir)                                                                                      \
    M(showName, ShowName)                                                                                    \
    M(iconPath, IconPath)                                                                                    \
    M(bundle, Bundle)

#define QXK_PROCESS_NUMBER_PROPERTIES_B(M)                                                                   \
    M(double, startTime, StartTime, "d")                                                                     \
    M(double, endTime, EndTime, "d")

#define QXK_PROCESS_TEXT_PROPERTIES_B(M)                                                                     \
    M(uname, Uname)                                                                                          \
    M(gname, Gname)

#define QXK_PROCESS_NUMBER_PROPERTIES_C(M)                                                                   \
    M(int64_t, threadnum, Threadnum, "q")                                                                    \
    M(uint64_t, sentBytes, SentBytes, "Q")                                                                   \
    M(uint64_t, sentPackets, SentPackets, "Q")                                                               \
    M(uint64_t, receivedBytes, ReceivedBytes, "Q")                                                           \
    M(uint64_t, receivedPackets, ReceivedPackets, "Q")                                                       \
    M(uint64_t, diskio_bytesread, Diskio_bytesread, "Q")                                                     \
    M(uint64_t, diskio_byteswritten, Diskio_byteswritten, "Q")

#define QXK_PROCESS_TEXT_PROPERTIES_C(M) M(testMessage, TestMessage)

class QXKProcess : public RTSCObject {
  public:
    QXKProcess() = default;

    const ClassInfo& classInfo() const override;
    static const ClassInfo& staticClassInfo();

    // The own coded set of the class: 41 entries (31 "NSNumber", 10 "NSString"), computed
    // once per process.
    static const CodedSet& properties();
    // The 14 fields shown to the user, as dictionaries with "key" and "name"; a new list
    // per call.
    static ns::Value::Array fields();
    static bool supportsSecureCoding() { return true; }

    // Equal: the other is a QXKProcess (or subclass) with the same pid and start time;
    // a record is always equal to itself.
    bool isEqual(const RTSCObject* other) const;
    // Every coded property of the other has the same value here.
    bool sameProperties(const QXKProcess& other) const;

    void initWithCoder(KeyedCoder& coder) override;
    void encodeWithCoder(KeyedCoder& coder) const override;
    virtual void updateFromAnother(const QXKProcess& other);

    // The coded object back into a record; null when it is not a "QXKProcess" or a value
    // has the wrong class.
    static std::shared_ptr<QXKProcess> fromEncoded(const ns::Value& coded);
    // A record from its dictionary form.
    static std::shared_ptr<QXKProcess> fromDictionary(const ns::Value::Dict& dict);

#define QXK_NUM_ACCESSORS(T, name, Name, code)                                                               \
    T name() const {                                                                                         \
        return _##name;                                                                                      \
    }                                                                                                        \
    void set##Name(T v) {                                                                                    \
        _##name = v;                                                                                         \
    }
#define QXK_TEXT_ACCESSORS(name, Name)                                                                       \
    const std::optional<std::string>& name() const {                                                         \
        return _##name;                                                                                      \
    }                                                                                                        \
    void set##Name(std::optional<std::string> v) {                                                           \
        _##name = std::move(v);                                                                              \
    }
    QXK_PROCESS_NUMBER_PROPERTIES(QXK_NUM_ACCESSORS)
    QXK_PROCESS_TEXT_PROPERTIES_A(QXK_TEXT_ACCESSORS)
    QXK_PROCESS_NUMBER_PROPERTIES_B(QXK_NUM_ACCESSORS)
    QXK_PROCESS_TEXT_PROPERTIES_B(QXK_TEXT_ACCESSORS)
    QXK_PROCESS_NUMBER_PROPERTIES_C(QXK_NUM_ACCESSORS)
    QXK_PROCESS_TEXT_PROPERTIES_C(QXK_TEXT_ACCESSORS)
#undef QXK_NUM_ACCESSORS
#undef QXK_TEXT_ACCESSORS

    // The boot time (microseconds since 1970) that the start time was built on, as this program knew it when
    // the record came to it; 0 when not known. A step of the wall clock moves that base and so the start
    // times built after it, never the start counted from boot. Not coded: it is this program's own.
    uint64_t startBase() const {
        return startBase_;
    }
    void setStartBase(uint64_t base) {
        startBase_ = base;
    }

  private:
#define QXK_NUM_FIELD(T, name, Name, code) T _##name = 0;
#define QXK_TEXT_FIELD(name, Name) std::optional<std::string> _##name;
    QXK_PROCESS_NUMBER_PROPERTIES(QXK_NUM_FIELD)
    QXK_PROCESS_TEXT_PROPERTIES_A(QXK_TEXT_FIELD)
    QXK_PROCESS_NUMBER_PROPERTIES_B(QXK_NUM_FIELD)
    QXK_PROCESS_TEXT_PROPERTIES_B(QXK_TEXT_FIELD)
    QXK_PROCESS_NUMBER_PROPERTIES_C(QXK_NUM_FIELD)
    QXK_PROCESS_TEXT_PROPERTIES_C(QXK_TEXT_FIELD)
#undef QXK_NUM_FIELD
#undef QXK_TEXT_FIELD
    uint64_t startBase_ = 0;

    static std::vector<Property> propertyTable();
};
