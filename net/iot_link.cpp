#include "net/iot_link.h"

#include <MQTTAsync.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "hw/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindow = 10;  // QoS 1 messages in flight at once
constexpr auto kStopGrace = std::chrono::seconds(2);  // for acknowledgements at a stop
constexpr const char* kApiVersion = "2021-04-12";
constexpr auto kRebuildPause = std::chrono::milliseconds(200);
// Twin documents from the hub (the read's answer, desired patches): the hub
// keeps at most 32 KB each of desired and reported properties, nested at
// most 10 deep; anything larger or deeper is refused before it is parsed
// into a tree, whose handling recurses as deep as the document.
constexpr size_t kTwinMaxBytes = 64 * 1024;
constexpr int kTwinMaxDepth = 20;
// Cloud-to-device messages and direct-method payloads: the hub's own limits.
constexpr size_t kMessageMaxBytes = 64 * 1024;
constexpr size_t kMethodMaxBytes = 128 * 1024;
// A request id goes back into a topic: only what the hub makes is taken.
constexpr size_t kRidMax = 64;
// Twin reads asked for by patches that came out of order, at most one per pause.
constexpr auto kRereadPause = std::chrono::seconds(10);
// Cloud-to-device message ids remembered, so that a message the hub delivers
// again (after a reconnect) runs once: the hub holds at most 50 messages for
// a device, and its ids are at most 128 characters.
constexpr size_t kSeenMessageIds = 100;
constexpr size_t kMessageIdMax = 128;

struct Pending {
    uint64_t seq;
    std::string bag;  // the topic is made at sending: the device may have changed
    std::string body;
    bool inflight = false;
    uint64_t gen = 0;  // connection the message was last sent on
};

enum class State { Idle, Connecting, Subscribing, Ready, Renewing, Refused };

struct Link {
    iot_link_options opt;
    iot_link_handlers h;
    MQTTAsync client = nullptr;
    uint64_t client_id = 0;     // the callbacks' context: which client they speak of
    bool rebuild = false;       // the client is made anew before the next attempt
    Clock::time_point state_since{};  // when the attempt in progress began
    std::string uri, username, password;
    State state = State::Idle;
    Clock::time_point retry_at{};
    int failures = 0;           // consecutive failed attempts
    bool failure_reported = false;
    uint64_t gen = 0;           // counts connections
    bool subscribe_sent = false;
    bool twin_pending = false;  // twin read and reported properties still to send
    int64_t renew_at = 0;
    std::string get_rid;
    long next_rid = 1;
    bool reread = false;        // a twin read is wanted (after an out-of-order patch)
    Clock::time_point reread_at{};  // not before
    bool stop = false;
    bool stopping = false;      // no new sends: the link waits for acknowledgements
    std::thread worker;
    std::mt19937_64 rng{std::random_device{}()};
};

// Survive restarts of the link: the queue, the counters and the twin version.
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<Pending> g_queue;
uint64_t g_next_seq = 1;
std::string g_reported;
size_t g_queue_limit = 1000;
iot_link_stats g_stats;
Link* g_link = nullptr;
uint64_t g_next_client_id = 1;
// A patch came with a version not above the one remembered: the answer to
// the next twin read is taken even when its version is that one.
bool g_reread_asked = false;
// The ids of the last cloud-to-device messages run, oldest first; kept
// through restarts of the link.
std::deque<std::string> g_seen_ids;

// The link whose client a callback speaks of; null for a client since
// replaced or stopped. Called with g_mu held. Contexts are numbers, never
// pointers: a callback of a destroyed client may still be on its way.
Link* link_of(void* ctx)
{
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
    return g_link && !g_link->stop && g_link->client_id == id ? g_link : nullptr;
}
void* context_of(const Link& l) { return reinterpret_cast<void*>(static_cast<uintptr_t>(l.client_id)); }

void log_error(const std::string& text) { log_log_message(1, ("Error: " + text).c_str()); }
void log_status(const std::string& text) { log_log_message(3, ("Status: " + text).c_str()); }

void* pack(uint64_t gen, uint64_t seq)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(((gen & 0xFFFFF) << 44) | (seq & 0xFFFFFFFFFFFULL)));
}
void unpack(void* ctx, uint64_t& gen, uint64_t& seq)
{
    const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
    gen = v >> 44;
    seq = v & 0xFFFFFFFFFFFULL;
}

int64_t hub_now(const Link& l)
{
    if (l.opt.now_s) return l.opt.now_s();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Called with g_mu held: the link is down; messages in flight go again.
// The client is made anew before the next attempt: a client whose
// connection broke in the middle of a packet over WebSockets is left
// polling a closed socket and never connects again.
void link_down(Link& l, bool failed_attempt, bool rebuild = true)
{
    l.rebuild = l.rebuild || rebuild;
    for (auto& p : g_queue) p.inflight = false;
    g_stats.connected = false;
    l.subscribe_sent = false;
    l.twin_pending = false;
    const int attempt = failed_attempt ? l.failures++ : 0;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double delay = iot_backoff_delay(l.opt.backoff_base_s, l.opt.backoff_cap_s, attempt, u(l.rng));
    l.retry_at = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(delay * 1e6));
    // The callback that said so returns into Paho before its client goes.
    if (l.rebuild) l.retry_at = std::max(l.retry_at, Clock::now() + kRebuildPause);
    l.state = State::Idle;
    g_cv.notify_all();
}

// --- Paho callbacks (Paho's thread) -----------------------------------------

void on_connect_success(void* ctx, MQTTAsync_successData*)
{
    std::lock_guard g(g_mu);
    Link* l = link_of(ctx);
    if (!l || l->state != State::Connecting) return;
    ++l->gen;
    ++g_stats.connects;
    g_stats.connected = true;
    l->failures = 0;
    // Printed, not logged: the console shows the failure (an error) and
    // must show its end too, while it leaves status lines out.
    if (l->failure_reported) {
        std::printf("Status: IoT Hub connection is back\n");
        std::fflush(stdout);
    }
    l->failure_reported = false;
    l->state = State::Subscribing;
    l->state_since = Clock::now();
    l->subscribe_sent = false;
    l->renew_at = g_stats.token_expiry - std::max<int64_t>(1, l->opt.token_lifetime_s / 5);
    g_cv.notify_all();
}

void on_connect_failure(void* ctx, MQTTAsync_failureData* data)
{
    std::lock_guard g(g_mu);
    Link* l = link_of(ctx);
    if (!l || l->state != State::Connecting) return;
    const int code = data ? data->code : -1;
    // CONNACK 4 (bad user name or password) and 5 (not authorised): trying
    // again with the same credentials only hammers the hub.
    if (code == 4 || code == 5) {
        l->state = State::Refused;
        g_stats.refused = true;
        g_stats.connected = false;
        log_error(std::string("IoT Hub refused the login (") +
                  (code == 4 ? "bad user name or password" : "not authorized") +
                  "); no new attempt until the connection string changes or the IoT connection restarts");
        g_cv.notify_all();
        return;
    }
    if (!l->failure_reported) {
        std::string why = data && data->message ? data->message : "";
        log_error("IoT Hub connection failed (code " + std::to_string(code) + (why.empty() ? "" : ": " + why) +
                  "); trying again");
        l->failure_reported = true;
    }
    link_down(*l, true);
}

void on_connection_lost(void* ctx, char* cause)
{
    std::lock_guard g(g_mu);
    Link* l = link_of(ctx);
    if (!l || l->state == State::Refused || l->state == State::Idle) return;
    if (!l->failure_reported) {
        log_error(std::string("IoT Hub connection lost") + (cause ? std::string(": ") + cause : "") + "; reconnecting");
        l->failure_reported = true;
    }
    link_down(*l, false);
}

void on_subscribe_success(void* ctx, MQTTAsync_successData* data)
{
    std::lock_guard g(g_mu);
    Link* l = link_of(ctx);
    if (!l || l->state != State::Subscribing) return;
    (void)data;
    l->state = State::Ready;
    l->twin_pending = true;
    g_cv.notify_all();
}

void on_subscribe_failure(void* ctx, MQTTAsync_failureData* data)
{
    std::lock_guard g(g_mu);
    Link* l = link_of(ctx);
    if (!l || l->state != State::Subscribing) return;
    log_error("IoT Hub refused a subscription (code " + std::to_string(data ? data->code : -1) + ")");
    // Telemetry still goes; the link is as good as the hub lets it be.
    l->state = State::Ready;
    l->twin_pending = true;
    g_cv.notify_all();
}

void on_send_success(void* ctx, MQTTAsync_successData*)
{
    uint64_t gen, seq;
    unpack(ctx, gen, seq);
    std::lock_guard g(g_mu);
    auto it = std::find_if(g_queue.begin(), g_queue.end(), [&](const Pending& p) { return p.seq == seq; });
    if (it != g_queue.end()) {
        g_queue.erase(it);
        ++g_stats.sent;
    }
    g_stats.queued = g_queue.size();
    g_cv.notify_all();
}

void on_send_failure(void* ctx, MQTTAsync_failureData*)
{
    uint64_t gen, seq;
    unpack(ctx, gen, seq);
    std::lock_guard g(g_mu);
    for (auto& p : g_queue)
        if (p.seq == seq && (p.gen & 0xFFFFF) == gen) p.inflight = false;
    g_cv.notify_all();
}

// The value of one field of the query that ends a hub topic.
std::string query_field(const std::string& topic, const std::string& name)
{
    const size_t q = topic.find('?');
    if (q == std::string::npos) return {};
    size_t pos = q + 1;
    while (pos <= topic.size()) {
        size_t amp = topic.find('&', pos);
        if (amp == std::string::npos) amp = topic.size();
        const std::string part = topic.substr(pos, amp - pos);
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        pos = amp + 1;
    }
    return {};
}

void publish_now(MQTTAsync client, const std::string& topic, const std::string& body)
{
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(body.data());
    msg.payloadlen = static_cast<int>(body.size());
    msg.qos = 0;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    MQTTAsync_sendMessage(client, topic.c_str(), &msg, &ro);
}

// Counts nesting and builds nothing; stops at the first level too deep.
class DepthCheck : public nlohmann::json::json_sax_t {
public:
    explicit DepthCheck(int max) : max_(max) {}
    bool too_deep = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter()
    {
        too_deep = ++depth_ > max_;
        return !too_deep;
    }
    bool leave()
    {
        --depth_;
        return true;
    }
    int max_;
    int depth_ = 0;
};

// A twin document from the hub as JSON; discarded (and said why) when it is
// too large, too deep or no JSON.
nlohmann::json parse_twin(const std::string& text, const char* what)
{
    const auto refuse = [&](const std::string& why) {
        log_error(std::string("IoT Hub ") + what + " ignored: " + why);
        return nlohmann::json(nlohmann::json::value_t::discarded);
    };
    if (text.size() > kTwinMaxBytes)
        return refuse(std::to_string(text.size()) + " bytes, more than " + std::to_string(kTwinMaxBytes));
    DepthCheck check(kTwinMaxDepth);
    if (!nlohmann::json::sax_parse(text, &check))
        return refuse(check.too_deep ? "nested more than " + std::to_string(kTwinMaxDepth) + " deep" : "not JSON");
    return nlohmann::json::parse(text, nullptr, false);
}

// What routing a message needs of the link, taken under the lock.
struct Route {
    std::string device_id;
    iot_link_handlers h;
    std::string get_rid;  // of the twin read in progress
    std::function<void()> reread;  // asks for the twin to be read again
};

// Desired properties. A patch is taken when its version is above the last
// one seen; the twin read's answer, the hub's word on the version, whenever
// its version differs (below too: a version seen before may have been wrong,
// such as a patch claiming 9e18, or the twin made anew). A patch at or below
// the version remembered is a late copy or a sign that the version is
// wrong: the twin is read again, and that answer is taken whatever its
// version.
void take_desired(const Route& r, const std::string& text, bool full)
{
    auto doc = parse_twin(text, full ? "twin" : "desired-properties patch");
    if (doc.is_discarded() || !doc.is_object()) return;
    nlohmann::json desired = full ? doc.value("desired", nlohmann::json::object()) : doc;
    if (!desired.is_object() || !desired.contains("$version") || !desired["$version"].is_number_integer()) return;
    const int64_t version = desired["$version"].get<int64_t>();
    bool take;
    {
        std::lock_guard g(g_mu);
        if (full) {
            take = version != g_stats.desired_version || g_reread_asked;
            g_reread_asked = false;
        } else {
            take = version > g_stats.desired_version;
            g_reread_asked = g_reread_asked || !take;
        }
        if (take) g_stats.desired_version = version;
    }
    if (!take) {
        if (!full && r.reread) r.reread();
        return;
    }
    if (r.h.desired) r.h.desired(desired.dump(), full);
}

enum class Kind { Message, Method, TwinAnswer, Desired, Other };

Kind kind_of(const std::string& device_id, const std::string& topic)
{
    const auto starts = [&](const std::string& prefix) { return topic.compare(0, prefix.size(), prefix) == 0; };
    if (starts("devices/" + device_id + "/messages/devicebound/")) return Kind::Message;
    if (starts("$iothub/methods/POST/")) return Kind::Method;
    if (starts("$iothub/twin/res/")) return Kind::TwinAnswer;
    if (starts("$iothub/twin/PATCH/properties/desired/")) return Kind::Desired;
    return Kind::Other;
}

// Larger than the hub lets through: said and ignored.
bool too_large(Kind kind, size_t size)
{
    static const struct {
        const char* what;
        size_t limit;
    } limits[] = {{"cloud-to-device message", kMessageMaxBytes},
                  {"direct-method call", kMethodMaxBytes},
                  {"twin", kTwinMaxBytes},
                  {"desired-properties patch", kTwinMaxBytes},
                  {"message", 0}};
    const auto& l = limits[static_cast<int>(kind)];
    if (size <= l.limit) return false;
    log_error(std::string("IoT Hub ") + l.what + " ignored: " + std::to_string(size) + " bytes, more than " +
              std::to_string(l.limit));
    return true;
}

std::string percent_decode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The message id ($.mid) in the property bag that ends a cloud-to-device
// topic; empty when there is none.
std::string message_id(const std::string& bag)
{
    size_t pos = 0;
    while (pos < bag.size()) {
        size_t amp = bag.find('&', pos);
        if (amp == std::string::npos) amp = bag.size();
        const std::string part = bag.substr(pos, amp - pos);
        const size_t eq = part.find('=');
        if (eq != std::string::npos && percent_decode(part.substr(0, eq)) == "$.mid")
            return percent_decode(part.substr(eq + 1));
        pos = amp + 1;
    }
    return {};
}

// False for a message id among the last ones run; remembers it otherwise.
// Messages without an id (or with one longer than the hub makes) always run.
bool first_delivery(const std::string& id)
{
    if (id.empty() || id.size() > kMessageIdMax) return true;
    std::lock_guard g(g_mu);
    if (std::find(g_seen_ids.begin(), g_seen_ids.end(), id) != g_seen_ids.end()) return false;
    g_seen_ids.push_back(id);
    if (g_seen_ids.size() > kSeenMessageIds) g_seen_ids.pop_front();
    return true;
}

// Request ids as the hub makes them: letters, digits, '-', '_' and '.'.
bool rid_ok(const std::string& rid)
{
    return !rid.empty() && rid.size() <= kRidMax && std::all_of(rid.begin(), rid.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.';
    });
}

// One message of the hub to its handler; what the meter publishes in
// answer goes to `publish`.
void route(const Route& r, const std::string& topic, const std::string& body,
           const std::function<void(const std::string&, const std::string&)>& publish)
{
    static const std::string methods = "$iothub/methods/POST/";
    static const std::string twin_res = "$iothub/twin/res/";
    const Kind kind = kind_of(r.device_id, topic);
    if (kind == Kind::Other || too_large(kind, body.size())) return;
    switch (kind) {
    case Kind::Message: {
        const size_t bag = ("devices/" + r.device_id + "/messages/devicebound/").size();
        if (!first_delivery(message_id(topic.substr(bag)))) {
            log_status("IoT Hub delivered a cloud-to-device message again; it is not run twice");
            break;
        }
        if (r.h.message) r.h.message(body);
        break;
    }
    case Kind::Method: {
        const size_t slash = topic.find('/', methods.size());
        const std::string name = topic.substr(methods.size(), slash == std::string::npos ? std::string::npos : slash - methods.size());
        const std::string rid = query_field(topic, "$rid");
        // Echoed into the answer's topic, a '#' or '/' makes the hub drop the link.
        if (!rid_ok(rid)) {
            log_error("IoT Hub direct-method call ignored: its request id is not one the hub makes");
            break;
        }
        std::string reply;
        const int status = r.h.method ? r.h.method(name, body, reply) : -1;
        publish("$iothub/methods/res/" + std::to_string(status) + "/?$rid=" + rid, reply);
        if (r.h.method_answered) r.h.method_answered(status);
        break;
    }
    case Kind::TwinAnswer: {
        const int status = std::atoi(topic.c_str() + twin_res.size());
        const std::string rid = query_field(topic, "$rid");
        if (rid == r.get_rid) {
            if (status == 200) take_desired(r, body, true);
        } else if (r.h.reported) {
            r.h.reported(status);
        }
        break;
    }
    case Kind::Desired:
        take_desired(r, body, false);
        break;
    case Kind::Other:
        break;
    }
}

int on_message(void* ctx, char* topic_name, int topic_len, MQTTAsync_message* message)
{
    const std::string topic = topic_len > 0 ? std::string(topic_name, static_cast<size_t>(topic_len)) : std::string(topic_name);
    MQTTAsync_free(topic_name);
    Route r;
    {
        std::lock_guard g(g_mu);
        const Link* l = link_of(ctx);
        if (l) r = Route{l->opt.conn.device_id, l->h, l->get_rid, {}};
    }
    // What the hub may not send is not copied: Paho's buffer is all it costs.
    const Kind kind = kind_of(r.device_id, topic);
    if (r.device_id.empty() || kind == Kind::Other || too_large(kind, static_cast<size_t>(message->payloadlen))) {
        MQTTAsync_freeMessage(&message);
        return 1;
    }
    const std::string body(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    MQTTAsync_freeMessage(&message);
    r.reread = [ctx] {
        std::lock_guard g(g_mu);
        if (Link* l = link_of(ctx)) {
            l->reread = true;
            g_cv.notify_all();
        }
    };
    route(r, topic, body, [ctx](const std::string& t, const std::string& b) {
        MQTTAsync client;
        {
            std::lock_guard g(g_mu);
            const Link* l = link_of(ctx);
            if (!l || !l->client) return;
            client = l->client;
        }
        publish_now(client, t, b);
    });
    return 1;
}

// The password of every attempt is a token made for it.
int update_connect(void* ctx, MQTTAsync_connectData* data)
{
    std::lock_guard g(g_mu);
    const Link* l = link_of(ctx);
    if (!l) return 0;
    const int64_t expiry = hub_now(*l) + l->opt.token_lifetime_s;
    const std::string token = iot_sas_token(l->opt.conn.host, l->opt.conn.device_id, l->opt.conn.key, expiry);
    char* p = static_cast<char*>(MQTTAsync_malloc(token.size() + 1));
    if (!p) return 0;
    std::memcpy(p, token.c_str(), token.size() + 1);
    data->binarypwd.data = p;
    data->binarypwd.len = static_cast<int>(token.size());
    g_stats.token_expiry = expiry;
    return 1;
}

// A client for the link's hub whose callbacks carry `id`; null when Paho
// cannot make one (reason logged).
MQTTAsync create_client(const Link& l, uint64_t id)
{
    MQTTAsync client = nullptr;
    MQTTAsync_createOptions cro = MQTTAsync_createOptions_initializer;
    cro.MQTTVersion = MQTTVERSION_3_1_1;
    cro.sendWhileDisconnected = 0;
    if (MQTTAsync_createWithOptions(&client, l.uri.c_str(), l.opt.conn.device_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &cro) != MQTTASYNC_SUCCESS) {
        log_error("cannot create the IoT Hub client for " + l.uri);
        return nullptr;
    }
    void* ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    if (MQTTAsync_setCallbacks(client, ctx, on_connection_lost, on_message, nullptr) != MQTTASYNC_SUCCESS) {
        MQTTAsync_destroy(&client);
        log_error("cannot set the IoT Hub client's callbacks");
        return nullptr;
    }
    MQTTAsync_setUpdateConnectOptions(client, ctx, update_connect);
    return client;
}

void destroy_client(MQTTAsync& client)
{
    if (!client) return;
    MQTTAsync_disconnectOptions dop = MQTTAsync_disconnectOptions_initializer;
    dop.timeout = 0;
    MQTTAsync_disconnect(client, &dop);
    MQTTAsync_destroy(&client);
}

// --- the worker: connecting, renewing and pumping the queue -----------------

void start_connect(Link& l, std::unique_lock<std::mutex>& lk)
{
    const int64_t expiry = hub_now(l) + l.opt.token_lifetime_s;
    l.password = iot_sas_token(l.opt.conn.host, l.opt.conn.device_id, l.opt.conn.key, expiry);
    g_stats.token_expiry = expiry;
    ++g_stats.attempts;
    l.state = State::Connecting;
    l.state_since = Clock::now();
    MQTTAsync client = l.client;
    void* ctx = context_of(l);
    lk.unlock();

    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    if (!l.opt.ca_file.empty()) {
        ssl.trustStore = l.opt.ca_file.c_str();
        ssl.disableDefaultTrustStore = 1;
    }
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    co.keepAliveInterval = l.opt.keepalive_s;
    co.cleansession = 1;
    co.username = l.username.c_str();
    co.password = l.password.c_str();
    co.ssl = &ssl;
    co.connectTimeout = l.opt.connect_timeout_s;
    co.automaticReconnect = 0;
    co.onSuccess = on_connect_success;
    co.onFailure = on_connect_failure;
    co.context = ctx;
    const int rc = client ? MQTTAsync_connect(client, &co) : MQTTASYNC_FAILURE;
    lk.lock();
    if (rc != MQTTASYNC_SUCCESS && l.state == State::Connecting) {
        if (!l.failure_reported) {
            log_error("IoT Hub connection could not start (code " + std::to_string(rc) + "); trying again");
            l.failure_reported = true;
        }
        link_down(l, true);
    }
}

void subscribe(Link& l, std::unique_lock<std::mutex>& lk)
{
    l.subscribe_sent = true;
    const std::string devicebound = "devices/" + l.opt.conn.device_id + "/messages/devicebound/#";
    MQTTAsync client = l.client;
    void* ctx = context_of(l);
    lk.unlock();
    const char* topics[] = {devicebound.c_str(), "$iothub/methods/POST/#", "$iothub/twin/res/#",
                            "$iothub/twin/PATCH/properties/desired/#"};
    int qos[] = {1, 0, 0, 0};
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = on_subscribe_success;
    ro.onFailure = on_subscribe_failure;
    ro.context = ctx;
    const int rc = MQTTAsync_subscribeMany(client, 4, const_cast<char* const*>(topics), qos, &ro);
    lk.lock();
    if (rc != MQTTASYNC_SUCCESS && l.state == State::Subscribing) l.subscribe_sent = false;
}

// A twin read alone, asked for by an out-of-order patch.
void send_get(Link& l, std::unique_lock<std::mutex>& lk)
{
    l.reread = false;
    l.reread_at = Clock::now() + kRereadPause;
    l.get_rid = std::to_string(l.next_rid++);
    const std::string topic = "$iothub/twin/GET/?$rid=" + l.get_rid;
    MQTTAsync client = l.client;
    lk.unlock();
    publish_now(client, topic, "");
    lk.lock();
}

void send_twin(Link& l, std::unique_lock<std::mutex>& lk)
{
    l.twin_pending = false;
    l.reread = false;
    l.get_rid = std::to_string(l.next_rid++);
    const std::string get_topic = "$iothub/twin/GET/?$rid=" + l.get_rid;
    const std::string patch_topic = "$iothub/twin/PATCH/properties/reported/?$rid=" + std::to_string(l.next_rid++);
    const std::string reported = g_reported;
    MQTTAsync client = l.client;
    lk.unlock();
    publish_now(client, get_topic, "");
    if (!reported.empty()) publish_now(client, patch_topic, reported);
    lk.lock();
}

void pump(Link& l, std::unique_lock<std::mutex>& lk)
{
    int inflight = 0;
    std::vector<Pending> batch;
    for (auto& p : g_queue) {
        if (p.inflight) {
            ++inflight;
            continue;
        }
        if (inflight + static_cast<int>(batch.size()) >= kWindow) break;
        p.inflight = true;
        p.gen = l.gen;
        batch.push_back(p);
    }
    if (batch.empty()) return;
    const std::string events = "devices/" + l.opt.conn.device_id + "/messages/events/";
    MQTTAsync client = l.client;
    lk.unlock();
    size_t done = 0;
    for (; done < batch.size(); ++done) {
        const Pending& p = batch[done];
        MQTTAsync_message msg = MQTTAsync_message_initializer;
        msg.payload = const_cast<char*>(p.body.data());
        msg.payloadlen = static_cast<int>(p.body.size());
        msg.qos = 1;
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        ro.onSuccess = on_send_success;
        ro.onFailure = on_send_failure;
        ro.context = pack(p.gen, p.seq);
        if (MQTTAsync_sendMessage(client, (events + p.bag).c_str(), &msg, &ro) != MQTTASYNC_SUCCESS) break;
    }
    lk.lock();
    for (size_t i = done; i < batch.size(); ++i)
        for (auto& p : g_queue)
            if (p.seq == batch[i].seq) p.inflight = false;
}

// After the disconnect of a renewal: connect again at once, with the same
// client.
void renewed(void* ctx)
{
    std::lock_guard g(g_mu);
    Link* l = link_of(ctx);
    if (l && l->state == State::Renewing) {
        link_down(*l, false, false);
        l->retry_at = Clock::now();
    }
}

void renew(Link& l, std::unique_lock<std::mutex>& lk)
{
    l.state = State::Renewing;
    l.state_since = Clock::now();
    MQTTAsync client = l.client;
    void* ctx = context_of(l);
    lk.unlock();
    log_status("renewing the IoT Hub token");
    MQTTAsync_disconnectOptions dop = MQTTAsync_disconnectOptions_initializer;
    dop.timeout = 1000;
    dop.context = ctx;
    dop.onSuccess = [](void* c, MQTTAsync_successData*) { renewed(c); };
    dop.onFailure = [](void* c, MQTTAsync_failureData*) { renewed(c); };
    const int rc = MQTTAsync_disconnect(client, &dop);
    lk.lock();
    if (rc != MQTTASYNC_SUCCESS && l.state == State::Renewing) {
        link_down(l, false);
        l.retry_at = Clock::now();
    }
}

// The old client goes and a new one takes its place; callbacks of the old
// one find no link from here on.
void rebuild_client(Link& l, std::unique_lock<std::mutex>& lk)
{
    l.rebuild = false;
    MQTTAsync old = l.client;
    l.client = nullptr;
    const uint64_t id = g_next_client_id++;
    l.client_id = id;
    lk.unlock();
    destroy_client(old);
    MQTTAsync fresh = create_client(l, id);
    lk.lock();
    l.client = fresh;
    if (!fresh) link_down(l, true);
}

// How long an attempt (connecting, subscribing, renewing) may go without an
// answer from the client before the link makes its client anew: longer than
// the client's own time-out and the longest back-off.
std::chrono::milliseconds watchdog_limit(const iot_link_options& o)
{
    const double s = o.watchdog_s > 0 ? o.watchdog_s : std::max<double>(o.backoff_cap_s, o.connect_timeout_s) + 10.0;
    return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
}

void worker_main(Link* l)
{
    std::unique_lock lk(g_mu);
    const auto watchdog = watchdog_limit(l->opt);
    while (!l->stop) {
        const auto now = Clock::now();
        auto wake = now + std::chrono::seconds(1);
        switch (l->state) {
        case State::Idle:
            if (now >= l->retry_at) {
                if (l->rebuild) {
                    rebuild_client(*l, lk);
                    continue;
                }
                start_connect(*l, lk);
                continue;
            }
            wake = std::min(wake, l->retry_at);
            break;
        case State::Connecting:
        case State::Subscribing:
        case State::Renewing:
            if (now - l->state_since > watchdog) {
                if (!l->failure_reported)
                    log_error("IoT Hub link made no progress for " +
                              std::to_string(
                                  std::chrono::duration_cast<std::chrono::seconds>(now - l->state_since).count()) +
                              " s; making its client anew");
                l->failure_reported = true;
                link_down(*l, true);
                l->retry_at = now;
                continue;
            }
            if (l->state == State::Subscribing && !l->subscribe_sent) {
                subscribe(*l, lk);
                continue;
            }
            break;
        case State::Ready:
            if (l->twin_pending) {
                send_twin(*l, lk);
                continue;
            }
            if (l->reread) {
                if (now >= l->reread_at) {
                    send_get(*l, lk);
                    continue;
                }
                wake = std::min(wake, l->reread_at);
            }
            if (hub_now(*l) >= l->renew_at) {
                renew(*l, lk);
                continue;
            }
            if (!l->stopping) pump(*l, lk);
            break;
        default:
            break;
        }
        if (l->stop) break;
        g_cv.wait_until(lk, wake);
    }
}

}  // namespace

double iot_backoff_delay(double base_s, double cap_s, int attempt, double u)
{
    const double ceiling = std::min(cap_s, base_s * std::ldexp(1.0, std::clamp(attempt, 0, 60)));
    return std::clamp(u, 0.0, 1.0) * ceiling;
}

int iot_link_start(const iot_link_options& options, const iot_link_handlers& handlers)
{
    iot_link_stop();
    auto l = std::make_unique<Link>();
    l->opt = options;
    l->h = handlers;
    const auto& c = options.conn;
    const int port = c.port ? c.port : (options.websockets ? 443 : 8883);
    l->uri = options.websockets ? "wss://" + c.host_name + ":" + std::to_string(port) + "/$iothub/websocket"
                                : "ssl://" + c.host_name + ":" + std::to_string(port);
    l->username = c.host + "/" + c.device_id + "/?api-version=" + kApiVersion;

    {
        std::lock_guard g(g_mu);
        l->client_id = g_next_client_id++;
    }
    l->client = create_client(*l, l->client_id);
    if (!l->client) return -1;
    {
        std::lock_guard g(g_mu);
        g_queue_limit = options.queue_limit ? options.queue_limit : 1;
        g_stats.connected = false;
        g_stats.refused = false;
        g_link = l.get();
    }
    Link* raw = l.release();
    raw->worker = std::thread(worker_main, raw);
    return 0;
}

void iot_link_stop()
{
    Link* l;
    {
        std::unique_lock lk(g_mu);
        l = g_link;
        if (!l) return;
        // Messages in flight get a moment for their acknowledgements: sent
        // again after the next start, they would reach the hub twice.
        l->stopping = true;
        g_cv.wait_for(lk, kStopGrace, [] {
            return !g_stats.connected ||
                   std::none_of(g_queue.begin(), g_queue.end(), [](const Pending& p) { return p.inflight; });
        });
        l->stop = true;
        g_link = nullptr;
        g_stats.connected = false;
        for (auto& p : g_queue) p.inflight = false;
        g_cv.notify_all();
    }
    if (l->worker.joinable()) l->worker.join();
    destroy_client(l->client);
    delete l;
}

bool iot_link_running()
{
    std::lock_guard g(g_mu);
    return g_link != nullptr;
}

void iot_link_send_event(std::string property_bag, std::string body)
{
    std::lock_guard g(g_mu);
    if (!g_link) return;
    while (g_queue.size() >= g_queue_limit) {
        g_queue.pop_front();
        ++g_stats.dropped;
    }
    g_queue.push_back(Pending{g_next_seq++, std::move(property_bag), std::move(body)});
    g_stats.queued = g_queue.size();
    g_cv.notify_all();
}

void iot_link_report(std::string json)
{
    std::lock_guard g(g_mu);
    g_reported = std::move(json);
    if (g_link && g_link->state == State::Ready) g_link->twin_pending = true;
    g_cv.notify_all();
}

iot_link_stats iot_link_get_stats()
{
    std::lock_guard g(g_mu);
    g_stats.queued = g_queue.size();
    return g_stats;
}

bool iot_link_drain(double seconds)
{
    std::unique_lock lk(g_mu);
    const auto until = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    while (!g_queue.empty()) {
        if (!g_link || g_link->state == State::Refused) return false;
        if (g_cv.wait_until(lk, until) == std::cv_status::timeout) return g_queue.empty();
    }
    return true;
}

void iot_link_route(const std::string& device_id, const iot_link_handlers& handlers, const std::string& get_rid,
                    const std::string& topic, const std::string& body,
                    const std::function<void(const std::string& topic, const std::string& body)>& publish)
{
    route(Route{device_id, handlers, get_rid,
                [&] { publish("$iothub/twin/GET/?$rid=" + get_rid, ""); }},
          topic, body, publish);
}

void iot_link_clear_queue()
{
    std::lock_guard g(g_mu);
    g_queue.clear();
    g_stats = {};
    g_reread_asked = false;
}
