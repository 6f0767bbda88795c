// The shell tools the firmware runs that are not part of the network:
// "sync", and the Wi-Fi technology switch of connmanctl.
#pragma once

#include "sim/meter.h"

namespace sim {

class SystemTools : public Model {
public:
    explicit SystemTools(Meter& meter);
    bool wifi_enabled = false;
    long syncs = 0;
};

}  // namespace sim
