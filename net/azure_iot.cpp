#include "net/azure_iot.h"

// The IoT Hub client comes with the cloud connection; until then the meter
// runs without one and its messages go nowhere.
int azure_iot_initialize(const char*) { return 0; }

int azure_send_message(const char*) { return 0; }

void azure_iot_out() {}

void azure_iot_shutdown() {}
