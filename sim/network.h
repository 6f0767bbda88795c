// The meter's network as connman and the system tools report it: the
// access points around the meter, the one connman has joined, the internet
// beyond it, Ethernet, addresses, name resolution and network time, each
// following the scene over time.
//
// connman joins a network that it knows and that is in reach: it knows a
// network from a provisioning file ("/var/lib/connman/*.config", section
// "[service_*]" with Type=wifi, Name= and Passphrase=) or from a service it
// stored before ("/var/lib/connman/<service>/settings"). A network with a
// passphrase is joined only with that passphrase. A fresh sandbox holds the
// stored service of the factory network "orvex-net" (open), which is the
// one network around the meter unless the scene names others; forgetting
// (removing connman's files) means it is joined no more.
//
// The firmware's Wi-Fi restarts (driver unload and reload, rfkill,
// connman's technology switch) take the radio away and bring it back;
// connman attaches `join_s` after the radio, the network and its knowledge
// of the network are all there.
//
// Shell tools answered here: connmanctl (enable/disable wifi, scan wifi,
// services, state), rmmod/modprobe rtl8xxxu, rfkill block/unblock wifi,
// timedatectl, "iw dev wlan0 link" (also piped into "sed -n 's/RE/TEXT/p'"),
// "iw dev wlan0 set/get power_save". Also the addresses of eth0 and wlan0
// and host-name lookups.
//
// The firmware's connections to the IoT Hub go through a relay on loopback
// (sim/cloud_relay.h): the hub counts as a host on the internet, reached
// while the meter is online (Wi-Fi or Ethernet attached, the internet up)
// and names resolve.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/cloud_relay.h"
#include "sim/meter.h"

namespace sim {

class Network : public Model {
public:
    explicit Network(Meter& meter);
    // "network": {"lan", "internet", "ntp", "join_s", "networks", "ethernet",
    // "eth0_address", "wlan0_address", "dns", "services_fail"}; see the README.
    void configure(Section& scene) override;
    // The factory network, stored by connman.
    void populate(const std::string& root) override;

    struct AccessPoint {
        std::string ssid;
        std::string passphrase;  // empty: an open network
        Timeline signal;         // percent; 0: out of reach
        bool hidden = false;
    };
    // A network connman knows, from its files.
    struct Known {
        std::string name;
        std::string passphrase;
        bool has_passphrase = false;
    };

    // The Wi-Fi radio can attach: technology enabled, driver loaded, not
    // blocked.
    bool radio_usable() const;
    // The access point connman has joined at t, or nullptr.
    const AccessPoint* joined(double t_s);
    // What connman reports at t: attached (ready) and online, over Wi-Fi
    // or Ethernet.
    bool attached(double t_s);
    bool online(double t_s);
    // "idle", "ready" or "online".
    std::string state(double t_s);
    // The IoT Hub can be reached at t: online, and its name resolves.
    bool cloud_reachable(double t_s);
    // The relay carrying the connections to the hub; nullptr until the
    // firmware first connects.
    CloudRelay* relay() { return relay_.get(); }
    // The "connmanctl services" listing at t.
    std::string services(double t_s);
    // connman's knowledge, read from the sandbox now.
    std::vector<Known> known();
    // The service identifier of an access point ("wifi_<mac>_<ssid>_managed_<security>").
    std::string service_id(const AccessPoint& ap) const;

    Timeline lan, internet, ntp, ethernet, dns, services_fail;
    double join_s = 2.0;
    std::vector<AccessPoint> networks;
    std::string eth0_address = "192.168.1.20";
    std::string wlan0_address = "192.168.1.21";
    bool driver_loaded = true;
    bool blocked = false;
    bool power_save = true;
    long driver_reloads = 0;
    long scans = 0;

private:
    void radio_changed(bool was_usable);
    bool wifi_attached(double t_s);
    bool ethernet_attached(double t_s) const;
    std::string iw_link(double t_s);
    // Time the radio last became usable (-inf: since power-on).
    double usable_since_ = -std::numeric_limits<double>::infinity();
    // When connman first saw each known network (name and passphrase);
    // what it knew at power-on counts from -inf.
    std::map<std::string, double> known_since_;
    bool storage_seen_ = false;
    std::unique_ptr<CloudRelay> relay_;
};

}  // namespace sim
