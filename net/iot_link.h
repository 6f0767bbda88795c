// The MQTT link to the IoT Hub, on Paho's asynchronous client: connecting
// with a fresh SAS token, subscriptions, the twin, direct methods,
// cloud-to-device messages and an ordered outgoing queue that outlives
// outages. Nothing here blocks the caller on the network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/iot_sas.h"

struct iot_link_options {
    iot_connection_info conn;
    bool websockets = true;     // MQTT over WebSockets (443); else MQTT over TLS (8883)
    std::string ca_file;        // host path of the CA certificates to trust; empty: the system's roots
    int token_lifetime_s = 3600;
    // Pings when idle; a connection dead without a word (cut in the middle
    // of a packet, say) is noticed within twice this. The hub allows up to 1177.
    int keepalive_s = 60;
    int connect_timeout_s = 30; // for one attempt: TCP, TLS, WebSockets and CONNACK
    double backoff_base_s = 1.0;
    double backoff_cap_s = 120.0;
    // An attempt that has had no answer for this long makes the client anew;
    // 0: the longer of the back-off cap and the connect time-out, plus 10 s.
    double watchdog_s = 0;
    size_t queue_limit = 1000;
    // The clock of tokens and their renewal: the hub's clock, seconds since 1970.
    std::function<int64_t()> now_s;
};

// Handlers, run on Paho's thread.
struct iot_link_handlers {
    // A cloud-to-device message body.
    std::function<void(const std::string& body)> message;
    // A direct method: returns the status, and the JSON reply in `reply`.
    std::function<int(const std::string& method, const std::string& payload, std::string& reply)> method;
    // After the method's reply has been handed to the client.
    std::function<void(int status)> method_answered;
    // Desired properties: the whole set after a twin read (full = true) or a
    // patch, each only when its version is above the last one seen.
    std::function<void(const std::string& desired_json, bool full)> desired;
    // A reported-properties update was answered with this status.
    std::function<void(int status)> reported;
};

struct iot_link_stats {
    bool connected = false;
    bool refused = false;       // login refused: no more attempts
    long connects = 0;          // successful connections
    long attempts = 0;          // connection attempts
    long sent = 0;              // messages acknowledged by the hub
    long dropped = 0;           // oldest messages dropped from a full queue
    size_t queued = 0;          // waiting or in flight
    int64_t token_expiry = 0;   // of the token last used
    int64_t desired_version = -1;
};

// Starts the link (connects in the background). 0, or -1 when the client
// cannot be created (reason printed).
int iot_link_start(const iot_link_options& options, const iot_link_handlers& handlers);
// Stops and destroys the client; the outgoing queue is kept for the next start.
void iot_link_stop();
bool iot_link_running();

// Queues a device-to-cloud message (QoS 1) for the topic
// devices/ID/messages/events/<property bag>. Oldest dropped when full.
void iot_link_send_event(std::string property_bag, std::string body);
// Sets the reported properties; sent now and after every connect.
void iot_link_report(std::string json);

iot_link_stats iot_link_get_stats();
// Waits up to `seconds` (real time) until the queue is empty, or there is
// no hope of sending it (no link, or login refused). True when empty.
bool iot_link_drain(double seconds);
// Routes one message from the hub to the handlers as the client's thread
// does, outside a connection (tests and fuzzing): get_rid stands for the
// request id of the twin read, and `publish` receives what the meter would
// send back.
void iot_link_route(const std::string& device_id, const iot_link_handlers& handlers, const std::string& get_rid,
                    const std::string& topic, const std::string& body,
                    const std::function<void(const std::string& topic, const std::string& body)>& publish);
// Empties the outgoing queue (tests).
void iot_link_clear_queue();

// Back-off with full jitter: a delay drawn uniformly from
// [0, min(cap, base * 2^attempt)], with u in [0, 1).
double iot_backoff_delay(double base_s, double cap_s, int attempt, double u);
