// The IoT Hub connection and the telemetry model Zidor_Ivizedi.
#pragma once

#include <functional>
#include <string>

void azure_iot_initialize(const char* firmware_text);
void azure_send_message(const char* text);
// Sends one telemetry record built from the state store.
void azure_iot_out();
// Closes the connection; called before every re-initialisation.
void azure_iot_shutdown();
// Reads the IoT identity and location files: 0 when the location file was
// accepted, -1 otherwise.
int initialize_iot_config();

// The link is connected and subscribed (on its thread): records dropped
// from the full outbox are told to the cloud (so are drops while it is up,
// when the next record is stored).
void azure_iot_link_ready();

// Handlers of the client (run on its thread).
struct iot_link_handlers;
// The handlers given to the client: commands, methods and the twin.
iot_link_handlers azure_iot_handlers();
int receive_msg_callback(const char* bytes, size_t size);
// Status 200, or -1 for a method name it does not serve; the JSON reply in
// `reply` (its text alone, no padding).
int receive_device_direct_callback(const char* method_name, const char* payload, size_t size, std::string& reply);
void deviceTwinCallback(int status_code);

// The model's own methods and desired-property handler.
namespace IoTKZ01 {
struct Zidor_Ivizedi;
}
void onDesiredInterval(IoTKZ01::Zidor_Ivizedi* device);
// The model's methods "Reboot" and "FirmwareUpdate": status 201 and their
// JSON text. Advertised, but the direct-method handler answers every call.
int Reboot(std::string& reply);
int FirmwareUpdate(std::string& reply);

// What the model makes of the store, for the client and for tests.
// The telemetry record of the current device type as JSON; empty for types
// that send none.
std::string azure_iot_telemetry_json();
// The free-text message record.
std::string azure_iot_message_json(const char* text);
// The spectrum text of the record.
std::string azure_iot_spectrum_text();
// The reported properties as JSON.
std::string azure_iot_reported_json(const char* firmware_text);
// The property bag of a device-to-cloud message.
std::string azure_iot_property_bag();

bool azure_iot_hub_initialized();
long azure_iot_messages_received();
// Waits up to `seconds` of real time for queued messages to reach the hub
// (the virtual meter at the end of a run). True when none are left.
bool azure_iot_drain(double seconds);
// Where OpenSSL finds a file of the meter (the CA file): the path itself on
// the meter; the virtual meter maps it into its sandbox.
void azure_iot_set_library_path(std::function<std::string(const std::string&)> map);
// Where the socket to the hub goes: the hub's own host and port on the
// meter; the virtual meter routes it through its modelled network (a
// relay on loopback) by changing them.
void azure_iot_set_route(std::function<void(std::string& host, int& port)> route);
