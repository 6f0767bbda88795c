// The IoT Hub connection.
#pragma once

int azure_iot_initialize(const char* version_text);
int azure_send_message(const char* text);
