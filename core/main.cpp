// orvex on the meter: the firmware on the real kernel interfaces.
#include <cstdlib>

#include "core/host.h"
#include "core/orvex.h"

int main(int argc, char** argv)
{
    if (!host_may_run_firmware("", std::getenv(ORVEX_ANY_HOST_ENV))) return 1;
    return orvex_main(argc, argv);
}
