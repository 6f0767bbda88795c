// The IoT Hub connection.
#pragma once

int azure_iot_initialize(const char* version_text);
int azure_send_message(const char* text);
// Sends one telemetry record built from the state store.
void azure_iot_out();
// Closes the connection; called before every re-initialisation.
void azure_iot_shutdown();
