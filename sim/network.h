// The meter's network as connman and the system tools report it: whether
// the Wi-Fi is attached to its network, whether the internet lies beyond
// it, and network time, each following the scene over time. The firmware's
// Wi-Fi restarts (driver unload and reload, rfkill, connman's technology
// switch) take the radio away and bring it back; connman attaches again a
// few seconds after the radio and the network are both there.
//
// Shell tools answered here: connmanctl (enable/disable wifi, state),
// rmmod/modprobe rtl8xxxu, rfkill block/unblock wifi, timedatectl,
// "iw dev wlan0 set power_save off".
#pragma once

#include <limits>
#include <string>

#include "sim/meter.h"

namespace sim {

class Network : public Model {
public:
    explicit Network(Meter& meter);
    // "network": {"lan": timeline, "internet": timeline, "ntp": timeline, "join_s": seconds}
    void configure(Section& scene) override;

    // The Wi-Fi radio can attach: technology enabled, driver loaded, not
    // blocked.
    bool radio_usable() const;
    // What connman reports at t: attached (ready) and online.
    bool attached(double t_s) const;
    bool online(double t_s) const;
    // "idle", "ready" or "online".
    std::string state(double t_s) const;

    Timeline lan, internet, ntp;
    double join_s = 2.0;
    bool driver_loaded = true;
    bool blocked = false;
    long driver_reloads = 0;

private:
    void radio_changed(bool was_usable);
    // Time the radio last became usable (-inf: since power-on).
    double usable_since_ = -std::numeric_limits<double>::infinity();
};

}  // namespace sim
