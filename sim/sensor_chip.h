// What the register models of the sensor and power chips share: the
// faults a scene can give a chip, and a log of what the firmware read and
// wrote, by register.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/ring.h"
#include "sim/i2c_bus.h"
#include "sim/scene.h"

namespace sim {

// Each fault is a timeline, so it can come and go during a run.
struct ChipFaults {
    Timeline absent;        // 1: the address is not acknowledged
    Timeline nak_register;  // the register (or command) that NAKs; -1 none
    Timeline bad_crc;       // 1: results carry a wrong CRC
    Timeline stuck;         // 1: a conversion started now never finishes
    ChipFaults() { nak_register.initial = -1; }
};

// The fault keys a chip accepts under its "fault" object.
enum FaultKinds : unsigned { kFaultAbsent = 1, kFaultNak = 2, kFaultBadCrc = 4, kFaultStuck = 8 };
ChipFaults read_faults(Section& chip, unsigned kinds);

// A chip on the bus. With registers, the first byte of a write selects the
// register (or is the command) and a read continues from it; without, the
// chip sees whole messages (register -1 in the log).
class RegisterChip : public I2cChip {
public:
    struct Access {
        double t_s;
        bool write;
        int reg;
        std::vector<uint8_t> bytes;  // data written after the register byte, or read
        bool acked;
    };

    RegisterChip(const Meter& clock, bool has_registers);
    bool write(std::span<const uint8_t> bytes) final;
    bool read(std::span<uint8_t> bytes) final;

    ChipFaults faults;
    bool answering() const { return faults.absent.at(now_s()) < 0.5; }

    const Ring<Access>& accesses() const { return log_; }
    void clear_accesses() { log_.clear(); }
    // Acknowledged reads of a register; the data of acknowledged writes to it
    // (not the writes that only select it).
    int reads(int reg) const;
    std::vector<std::vector<uint8_t>> writes(int reg) const;

protected:
    // false NAKs the message.
    virtual bool on_write(int reg, std::span<const uint8_t> data) = 0;
    virtual bool on_read(int reg, std::span<uint8_t> out) = 0;
    double now_s() const { return clock_.now_s(); }
    int64_t now_ns() const { return clock_.now_ns(); }

private:
    bool naks(int reg) const;
    void note(bool write, int reg, std::span<const uint8_t> bytes, bool acked);

    const Meter& clock_;
    bool has_registers_;
    int pointer_ = 0;
    Ring<Access> log_;
};

// The value at the end of the latest conversion of a chip that converts
// back to back every period_ns from start_ns; -1 before the first one ends.
int64_t last_conversion_end(int64_t now_ns, int64_t start_ns, int64_t period_ns);

}  // namespace sim
