#include "hw/log.h"

#include <cstdio>

#include "core/globals.h"

void log_log_message(int log_level, const char* msg)
{
    // log_to_file is carried by the store but has no sink: the console is the log.
    if (log_level <= globals_get_log_level() && globals_get_log_to_console()) {
        std::printf("%s\n", msg);
        std::fflush(stdout);
    }
}
