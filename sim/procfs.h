// What the kernel tells about the board: the processor module in
// /proc/cpuinfo, the host name and the two network MAC addresses.
#pragma once

#include "sim/meter.h"

namespace sim {

class Procfs : public Model {
public:
    explicit Procfs(Meter& meter);
    void configure(Section& scene) override;
    std::unique_ptr<Node> open(const std::string& path, int flags) override;
    bool exists(const std::string& path) override;

    bool vf61 = false;
    std::string hostname = "orvex-sim";
    std::string mac_eth0 = "00:14:2d:4f:a1:07";
    std::string mac_wlan0 = "00:14:2d:4f:a1:08";

    // Tests may take /proc/cpuinfo away or give other text.
    bool cpuinfo_present = true;
    std::string cpuinfo_text;

    static std::string cpuinfo(bool vf61);

private:
    const std::string* file(const std::string& path) const;
};

}  // namespace sim
