/*
 * Shared bus behaviour for the register-model chips. write() and read() apply the absent and NAK
 * faults, track the register pointer and pass data to the subclass's on_write or on_read. Every
 * access is logged with its time and acknowledgement, and reads() and writes() query that log.
 */
#include "sim/sensor_chip.h"

namespace sim {

ChipFaults read_faults(Section& chip, unsigned kinds)
{
    ChipFaults f;
    auto fault = chip.object("fault");
    if (!fault) return f;
    // Only the requested kinds are read, so finish() refuses any fault key this chip does not
    // support.
    if (kinds & kFaultAbsent) f.absent = fault->timeline("absent", 0, 0, 1);
    if (kinds & kFaultNak) f.nak_register = fault->timeline("nak_register", -1, -1, 255);
    if (kinds & kFaultBadCrc) f.bad_crc = fault->timeline("bad_crc", 0, 0, 1);
    if (kinds & kFaultStuck) f.stuck = fault->timeline("stuck", 0, 0, 1);
    fault->finish();
    return f;
}

RegisterChip::RegisterChip(const Meter& clock, bool has_registers) : clock_(clock), has_registers_(has_registers) {}

bool RegisterChip::naks(int reg) const
{
    const double r = faults.nak_register.at(now_s());
    // The double is truncated, so 3.7 NAKs register 3; a negative value means no register NAKs.
    return r >= 0 && static_cast<int>(r) == reg;
}

void RegisterChip::note(bool write, int reg, std::span<const uint8_t> bytes, bool acked)
{
    log_.push_back({now_s(), write, reg, std::vector<uint8_t>(bytes.begin(), bytes.end()), acked});
}

bool RegisterChip::write(std::span<const uint8_t> bytes)
{
    if (!has_registers_) {
        bool ok = answering() && on_write(-1, bytes);
        note(true, -1, bytes, ok);
        return ok;
    }
    // An empty write only probes the address and leaves the pointer as it was.
    if (bytes.empty()) {
        note(true, pointer_, bytes, answering());
        return answering();
    }
    const int reg = bytes[0];
    const auto data = bytes.subspan(1);
    bool ok = answering() && !naks(reg);
    if (ok) {
        // Only an acknowledged select moves the pointer that later reads use.
        pointer_ = reg;
        ok = on_write(reg, data);
    }
    // The register byte is left out of the logged data, so a select-only write logs empty data and
    // writes() skips it.
    note(true, reg, data, ok);
    return ok;
}

bool RegisterChip::read(std::span<uint8_t> bytes)
{
    const int reg = has_registers_ ? pointer_ : -1;
    const bool ok = answering() && !(has_registers_ && naks(reg)) && on_read(reg, bytes);
    note(false, reg, bytes, ok);
    return ok;
}

int RegisterChip::reads(int reg) const
{
    int n = 0;
    for (const auto& a : log_)
        if (!a.write && a.acked && a.reg == reg) ++n;
    return n;
}

std::vector<std::vector<uint8_t>> RegisterChip::writes(int reg) const
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& a : log_)
        if (a.write && a.acked && a.reg == reg && !a.bytes.empty()) out.push_back(a.bytes);
    return out;
}

int64_t last_conversion_end(int64_t now_ns, int64_t start_ns, int64_t period_ns)
{
    if (period_ns <= 0 || now_ns < start_ns + period_ns) return -1;
    // This rounds down to whole periods: start 0, period 10 and now 25 give 20.
    return start_ns + (now_ns - start_ns) / period_ns * period_ns;
}

}  // namespace sim
