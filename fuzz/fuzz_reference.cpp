// The reference spectrum file of the input-optic calibration.
#include <cstdlib>
#include <vector>

#include "core/globals.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/memory_port.h"
#include "service/calibrate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::MemPort& port = fuzz::memory_port();
    port.reset();
    port.files["/home/root/config/CCT-cal.csv"] = fuzz::text(data, size);
    std::vector<double> nm, power;
    const int n = calibrate_read_reference(nm, power);
    // Any count above 500, or a non-negative count that differs from the size of either vector, is
    // treated as a fault; a negative count is accepted without checking the vectors.
    if (n > 500 || (n >= 0 && (nm.size() != static_cast<size_t>(n) || power.size() != nm.size()))) std::abort();
    return 0;
}
