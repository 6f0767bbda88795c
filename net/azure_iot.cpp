#include "net/azure_iot.h"

#include <string>

#include "platform/port.h"

// The IoT Hub client comes with the cloud connection work; until then the
// meter has no connection and sends nothing. Each entry point still says
// what the meter asked of it, so that runs on the virtual meter show it.

int azure_iot_initialize(const char*)
{
    platform::event("iot_open");
    return 0;
}

int azure_send_message(const char* text)
{
    platform::event((std::string("message: ") + (text ? text : "")).c_str());
    return 0;
}

void azure_iot_out() { platform::event("telemetry"); }

void azure_iot_shutdown() { platform::event("iot_close"); }
