// For the targets whose readers need nothing but files: an in-memory port,
// installed with the console quiet before the first input.
#pragma once

#include "fuzz/fuzz_common.h"
#include "platform/port.h"
#include "sim/mem_port.h"

namespace fuzz {

inline sim::MemPort& memory_port()
{
    static sim::MemPort port;
    static const bool installed = [] {
        quiet_console();
        platform::install(&port);
        return true;
    }();
    (void)installed;
    return port;
}

}  // namespace fuzz
