// A meter ready for cloud commands: errors printed, the LEDs set up, the
// reply slot empty; and what one command did.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "apps/app.h"
#include "core/globals.h"
#include "net/c2d.h"
#include "sim/gpio.h"
#include "sim/system_tools.h"
#include "tests/fixture.h"

namespace orvex_test {

struct Outcome {
    int result;
    std::string printed;
    bool replied;
    std::string reply;
    long syncs;
    long acks;  // LED acknowledgements
};

class C2dTest : public MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        globals_set_log_level(1);
        app_core_configure_GPIO();
        c2d_init();  // no wrong access code counts from an earlier test
        globals_set_iot_out_message("None");
        globals_set_send_iot_message(false);
    }

    // Blinks of the acknowledgement LED so far.
    long blinks()
    {
        long n = 0;
        for (const auto& c : model<sim::Gpio>().history(kAckLine))
            if (c.level == 0) ++n;
        return n;
    }

    Outcome run(const std::string& command)
    {
        const long syncs = model<sim::SystemTools>().syncs;
        const long before = blinks();
        globals_set_iot_out_message("None");
        globals_set_send_iot_message(false);
        globals_set_log_level(1);  // errors on the console
        Outcome o{};
        o.printed = printed([&] { o.result = c2d_process_command(command.c_str()); });
        o.replied = globals_get_send_iot_message();
        o.reply = globals_get_iot_out_message();
        o.syncs = model<sim::SystemTools>().syncs - syncs;
        o.acks = blinks() - before;
        return o;
    }

    std::string config() const { return file("/home/root/config/devicecfg.csv"); }

    static constexpr char kFirmwareCode[] = "fw-7Kq!x2Lp";
    static constexpr char kConfigCode[] = "cf-Ra9#mW4z";
    static constexpr char kResetCode[] = "rs-Zu3$hQ8vN";
    void set_access_codes()
    {
        put("/home/root/config/accesscodes.csv", std::string("Firmware update code,") + kFirmwareCode +
                                                     "\nConfig copy code," + kConfigCode + "\nSystem reset code," +
                                                     kResetCode + "\n");
    }

    static constexpr int kAckLine = 81;
};

}  // namespace orvex_test
