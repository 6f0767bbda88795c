// Cloud-to-device commands on the virtual meter: every shell command and
// program run they make is answered there, in a sandbox.
#include <cstdlib>

#include "core/globals.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/meter_fixture.h"
#include "net/c2d.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_console();
    fuzz::virtual_meter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A message body is bytes; the client hands it on as text up to a NUL.
    const std::string command = fuzz::text(data, size);
    globals_set_iot_out_message("None");
    globals_set_send_iot_message(false);
    // Each input on its own: earlier wrong words would close the access codes.
    c2d_init();
    try {
        c2d_process_command(command.c_str());
        const std::string masked = c2d_mask_command(command.c_str());
        (void)masked;
    } catch (const sim::Stop&) {
        // A restart of the meter ends the command, as on the meter.
    }
    globals_set_app_change_request(false);
    globals_set_trip_watchdog(false);
    globals_set_reset_wifi(false);
    globals_set_reset_iot(false);
    return 0;
}
