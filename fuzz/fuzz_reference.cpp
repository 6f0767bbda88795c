// The reference spectrum file of the input-optic calibration.
#include <cstdlib>
#include <vector>

#include "core/globals.h"
#include "fuzz/fuzz_common.h"
#include "sim/mem_port.h"
#include "service/calibrate.h"

namespace {
sim::MemPort port;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_console();
    platform::install(&port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    port.reset();
    port.files["/home/root/config/CCT-cal.csv"] = fuzz::text(data, size);
    std::vector<double> nm, power;
    const int n = calibrate_read_reference(nm, power);
    if (n > 500 || (n >= 0 && (nm.size() != static_cast<size_t>(n) || power.size() != nm.size()))) std::abort();
    return 0;
}
