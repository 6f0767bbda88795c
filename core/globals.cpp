/*
 * Implements the state store declared in globals.h by expanding its item table several times: once
 * for storage (atomics, fixed text buffers, atomic tables, sample histories), then for the
 * statistic records, the table fills and finally the getters and setters. Texts and the cloud
 * message backlog share one mutex. Statistics, histories, the median scratch buffer and the
 * presence transition count share another, and no function here holds both. Each measured quantity
 * accumulates through stat_set under its rule, and globals_set_defaults restores every item except
 * firmware_version.
 */
#include "core/globals.h"
#include "core/globals_stats.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// ---- texts: fixed buffers, one lock for all of them ----

template <std::size_t N>
struct Text {
    std::array<char, N> buf{};

    void assign(std::string_view s)
    {
        // Example: with N = 10 and a 15-character input, 9 characters are copied and buf[9] ends
        // the text.
        const std::size_t n = std::min(s.size(), N - 1);  // cut to fit, always terminated
        std::memcpy(buf.data(), s.data(), n);
        buf[n] = '\0';
    }
};

std::mutex g_text_mutex;
// Messages displaced from iot_out_message before they were sent; guarded by
// g_text_mutex.
std::deque<std::string> g_iot_backlog;

// ---- running statistics and sample histories: one lock ----

enum class StatRule { plain, history, presence, colour };

// Ring of the latest samples of one quantity, oldest first from `head`.
struct History {
    std::array<double, GLOBALS_HISTORY_SIZE> samples{};
    // Index of the oldest sample; count runs from 0 up to GLOBALS_HISTORY_SIZE.
    int head = 0;
    int count = 0;

    void clear()
    {
        samples.fill(0.0);
        head = 0;
        count = 0;
    }

    void append(double x)
    {
        if (count < GLOBALS_HISTORY_SIZE) {
            // Not yet full, so the next free slot follows the newest; head 0 with count 3 writes
            // slot 3.
            samples[(head + count) % GLOBALS_HISTORY_SIZE] = x;
            ++count;
        } else {
            // Full: the oldest sample makes room for the new one.
            samples[head] = x;
            // Example: head 9999 wraps to 0, and the new sample now sits just before the oldest.
            head = (head + 1) % GLOBALS_HISTORY_SIZE;
        }
    }
};

std::mutex g_stat_mutex;
// Sized for a full history so a median needs no allocation; one buffer serves every history, which
// is why it needs the statistics lock.
std::array<double, GLOBALS_HISTORY_SIZE> g_median_scratch;  // guarded by g_stat_mutex
int g_human_presence_transitions = 0;                      // guarded by g_stat_mutex

// Starting min at +infinity and max at -infinity lets the first sample set both.
void stat_record(telemetry_var& v, double x)
{
    v.val = x;
    v.sum_count += 1;
    v.sum += x;
    if (v.sum_count > 0) {
        v.avg = v.sum / v.sum_count;
    }
    if (x < v.min) {
        v.min = x;
    }
    if (x > v.max) {
        v.max = x;
    }
}

// Median of every sample but the newest. Works on a copy so the history
// keeps its time order (needed to drop the oldest sample later).
double history_median(const History& h)
{
    // n leaves out the newest sample, which sits at head + count - 1.
    const int n = h.count - 1;
    if (n <= 0) {
        return 0.0;
    }
    for (int k = 0; k < n; ++k) {
        // k = 0 is the oldest sample, so the scratch holds the n oldest in time order.
        g_median_scratch[k] = h.samples[(h.head + k) % GLOBALS_HISTORY_SIZE];
    }
    double* first = g_median_scratch.data();
    double* mid = first + n / 2;
    std::nth_element(first, mid, first + n);
    if (n % 2 == 1) {
        return *mid;
    }
    const double upper = *mid;
    // nth_element leaves everything before mid no larger than *mid, so the largest of those is the
    // lower middle. With n = 10, mid is index 5 (the 6th smallest), lower is the 5th smallest, and
    // the two are averaged.
    const double lower = *std::max_element(first, mid);
    return (lower + upper) / 2.0;
}

struct Stat {
    telemetry_var var;
    StatRule rule;
    // Non-null only for the history rule; the other rules get nullptr from HISTORY_PTR_*.
    History* history;
};

double stat_get(const Stat& s, int selector)
{
    std::lock_guard lock(g_stat_mutex);
    switch (selector) {
    case var_type::avg:
        return s.var.avg;
    case var_type::min:
        return s.var.min;
    case var_type::max:
        return s.var.max;
    case var_type::latest:
        return s.var.val;
    // Quantities without a history give 0.0. A median needs count of at least 10, so it is taken
    // over at least 9 older samples.
    case var_type::median:
        if (s.history == nullptr) {
            return 0.0;
        }
        // Too few samples for a meaningful median: the latest value stands in.
        return s.history->count > 9 ? history_median(*s.history) : s.var.val;
    default:
        return 0.0;
    }
}

void stat_set(Stat& s, double x)
{
    std::lock_guard lock(g_stat_mutex);
    switch (s.rule) {
    case StatRule::plain:
        stat_record(s.var, x);
        break;
    case StatRule::history:
        stat_record(s.var, x);
        s.history->append(x);
        break;
    case StatRule::presence:
        if (x < -0.99) {
            return;  // no reading
        }
        // A transition is a change of more than 0.99 from the last valid reading. For example, 0
        // then 1 counts but 0 then 0.5 does not. Readings below -0.99 never reach val, so they
        // cannot cause or hide a transition.
        if (s.var.sum_count > 0 && (x - s.var.val > 0.99 || s.var.val - x > 0.99)) {
            ++g_human_presence_transitions;
        }
        stat_record(s.var, x);
        break;
    case StatRule::colour:
        // Readings of 1.1 or more enter the statistics.
        if (x >= 1.1) {
            stat_record(s.var, x);
            break;
        }
        // No valid reading: shown as latest, kept out of the statistics.
        s.var.val = x;
        if (s.var.sum_count == 0) {
            // With no valid sample yet, min and max would still be the infinities, so they show 0
            // instead.
            s.var.min = 0.0;
            s.var.max = 0.0;
        }
        break;
    }
}

// The caller must hold g_stat_mutex; globals_reset_telemetry_variables relies on this to reset
// every statistic under one lock.
void stat_reset_locked(Stat& s)
{
    // A fresh telemetry_var brings back the infinite min and max.
    s.var = telemetry_var{};
    if (s.history != nullptr) {
        s.history->clear();
    }
}

void stat_reset(Stat& s)
{
    std::lock_guard lock(g_stat_mutex);
    stat_reset_locked(s);
}

// ---- numeric tables: atomic entries, index checked against the live limit ----

template <typename T, std::size_t N>
using Table = std::array<std::atomic<T>, N>;

template <typename T, std::size_t N>
bool table_index_ok(int i, long long limit)
{
    // Both bounds apply: limit may be a live getter such as spectrum_pixels, which can exceed N.
    // With pixels set to 300, index 250 still fails against N = 233. Conversely, fft_freq has room
    // for 300 but accepts only 0 to 4.
    return i >= 0 && i < limit && static_cast<std::size_t>(i) < N;
}

// ---- storage, generated from the item table ----

template <std::size_t N>
constexpr Text<N> text_init(std::string_view s)
{
    Text<N> t;
    const std::size_t n = std::min(s.size(), N - 1);
    for (std::size_t k = 0; k < n; ++k) {
        t.buf[k] = s[k];
    }
    // buf is zero-filled, so the character after the copied text already ends it.
    return t;
}

#define STORE_SCALAR(type, item, dflt) std::atomic<type> g_##item{dflt};
#define STORE_TEXT(item, capacity, dflt) Text<capacity> g_##item = text_init<capacity>(dflt);
#define STORE_TEXT_KEPT(item, capacity) Text<capacity> g_##item;
#define STORE_TABLE(type, item, size, dflt, limit) Table<type, size> g_##item;
#define STORE_HISTORY_plain(item)
#define STORE_HISTORY_presence(item)
#define STORE_HISTORY_colour(item)
// Only items with the history rule get a ring, named <item>_history.
#define STORE_HISTORY_history(item) History g_##item##_history;
#define STORE_STAT(item, rule) STORE_HISTORY_##rule(item)

// This pass must come before the statistic records, because those take the addresses of the
// histories defined here.
ORVEX_GLOBALS_ITEMS(STORE_SCALAR, STORE_TEXT, STORE_TEXT_KEPT, STORE_TABLE, STORE_STAT)

#define HISTORY_PTR_plain(item) nullptr
#define HISTORY_PTR_presence(item) nullptr
#define HISTORY_PTR_colour(item) nullptr
#define HISTORY_PTR_history(item) &g_##item##_history
#define STORE_STAT_RECORD(item, rule) Stat g_##item{telemetry_var{}, StatRule::rule, HISTORY_PTR_##rule(item)};
#define IGNORE_SCALAR(type, item, dflt)
#define IGNORE_TEXT(item, capacity, ...)
#define IGNORE_TABLE(type, item, size, dflt, limit)
#define IGNORE_STAT(item, rule)

ORVEX_GLOBALS_ITEMS(IGNORE_SCALAR, IGNORE_TEXT, IGNORE_TEXT, IGNORE_TABLE, STORE_STAT_RECORD)

std::array<std::atomic<double>, 3> g_rf{3000.0, 1000000.0, 10000000.0};

// Atomic arrays cannot be brace-filled with one value. Instead, a constructor stores the default
// into each entry when this file's static objects are built, after the tables defined above them.
template <typename T, std::size_t N>
struct TableInit {
    TableInit(Table<T, N>& t, T v)
    {
        for (auto& e : t) {
            e.store(v);
        }
    }
};

#define INIT_TABLE(type, item, size, dflt, limit) \
    const TableInit<type, size> g_##item##_init{g_##item, dflt};

ORVEX_GLOBALS_ITEMS(IGNORE_SCALAR, IGNORE_TEXT, IGNORE_TEXT, INIT_TABLE, IGNORE_STAT)

}  // namespace

// ---- accessors ----

#define DEFINE_SCALAR(type, item, dflt)                                     \
    type globals_get_##item() { return g_##item.load(); }                   \
    void globals_set_##item(type value) { g_##item.store(value); }

// Getters copy the text out under the lock, and the const char* setter treats nullptr as an empty
// text.
#define DEFINE_TEXT(item, capacity, ...)                                    \
    std::string globals_get_##item()                                        \
    {                                                                       \
        std::lock_guard lock(g_text_mutex);                                 \
        return std::string(g_##item.buf.data());                            \
    }                                                                       \
    void globals_set_##item(std::string_view text)                          \
    {                                                                       \
        std::lock_guard lock(g_text_mutex);                                 \
        g_##item.assign(text);                                              \
    }                                                                       \
    void globals_set_##item(const char* text)                               \
    {                                                                       \
        globals_set_##item(std::string_view(text != nullptr ? text : ""));  \
    }

// Any index outside the bounds reads as T{} (0, even for spectrum_peak_nm whose default is -1),
// and a write to it is ignored.
#define DEFINE_TABLE(type, item, size, dflt, limit)                         \
    type globals_get_##item(int i)                                          \
    {                                                                       \
        if (!table_index_ok<type, size>(i, static_cast<long long>(limit))) { \
            return type{};                                                  \
        }                                                                   \
        return g_##item[static_cast<std::size_t>(i)].load();                \
    }                                                                       \
    void globals_set_##item(int i, type value)                              \
    {                                                                       \
        if (table_index_ok<type, size>(i, static_cast<long long>(limit))) {  \
            g_##item[static_cast<std::size_t>(i)].store(value);             \
        }                                                                   \
    }

#define DEFINE_STAT(item, rule)                                                        \
    double globals_get_##item(int selector) { return stat_get(g_##item, selector); }   \
    void globals_set_##item(double x) { stat_set(g_##item, x); }                       \
    void globals_reset_##item() { stat_reset(g_##item); }

ORVEX_GLOBALS_ITEMS(DEFINE_SCALAR, DEFINE_TEXT, DEFINE_TEXT, DEFINE_TABLE, DEFINE_STAT)

int globals_get_light_over_time_dps()
{
    // Fixed at 300, the size and limit of the light_level_time and light_level_value tables.
    return 300;
}

int globals_get_human_presence_transitions()
{
    // Read under the statistics lock because stat_set increments the count under it.
    std::lock_guard lock(g_stat_mutex);
    return g_human_presence_transitions;
}

void globals_set_rf_values(double rf1, double rf2, double rf3)
{
    g_rf[0].store(rf1);
    g_rf[1].store(rf2);
    g_rf[2].store(rf3);
}

double globals_get_rf_value(int x)
{
    // x is 1-based, so x = 3 reads g_rf[2].
    if (x < 1 || x > 3) {
        return 0.0;
    }
    return g_rf[static_cast<std::size_t>(x - 1)].load();
}

void globals_reset_telemetry_variables()
{
    // Taking the lock once covers all fifteen resets and the transition count together.
    std::lock_guard lock(g_stat_mutex);
#define RESET_STAT(item, rule) stat_reset_locked(g_##item);
    ORVEX_GLOBALS_ITEMS(IGNORE_SCALAR, IGNORE_TEXT, IGNORE_TEXT, IGNORE_TABLE, RESET_STAT)
#undef RESET_STAT
    g_human_presence_transitions = 0;
}

void globals_set_defaults()
{
    // Each group is restored under its own mechanism: statistics under their lock, scalars and
    // tables as atomics without a lock, then texts under the text lock.
    globals_reset_telemetry_variables();

#define DEFAULT_SCALAR(type, item, dflt) g_##item.store(dflt);
#define DEFAULT_TABLE(type, item, size, dflt, limit) \
    for (auto& e : g_##item) {                       \
        e.store(dflt);                               \
    }
    ORVEX_GLOBALS_ITEMS(DEFAULT_SCALAR, IGNORE_TEXT, IGNORE_TEXT, DEFAULT_TABLE, IGNORE_STAT)
#undef DEFAULT_SCALAR
#undef DEFAULT_TABLE

    {
        std::lock_guard lock(g_text_mutex);
#define DEFAULT_TEXT(item, capacity, dflt) g_##item.assign(dflt);
#define KEEP_TEXT(item, capacity)
        // firmware_version is a kept text and is left as it is; the backlog is cleared in the same
        // critical section as iot_out_message.
        ORVEX_GLOBALS_ITEMS(IGNORE_SCALAR, DEFAULT_TEXT, KEEP_TEXT, IGNORE_TABLE, IGNORE_STAT)
#undef DEFAULT_TEXT
#undef KEEP_TEXT
        g_iot_backlog.clear();
    }

    globals_set_rf_values(3000.0, 1000000.0, 10000000.0);
}

void globals_post_iot_message(std::string_view text)
{
    std::lock_guard lock(g_text_mutex);
    // With the flag off, whatever was displaced before has been sent or
    // dropped by whoever cleared it.
    if (!g_send_iot_message.load()) {
        g_iot_backlog.clear();
    } else {
        // While the flag is on, the current text has not been taken yet, so it moves to the
        // backlog. The cap of MAX - 1 plus the new current text keeps at most
        // GLOBALS_IOT_MESSAGES_MAX waiting. With 49 already waiting, the push makes 50, the oldest
        // is dropped, and the new text brings the total back to 50.
        g_iot_backlog.emplace_back(g_iot_out_message.buf.data());
        while (g_iot_backlog.size() > static_cast<std::size_t>(GLOBALS_IOT_MESSAGES_MAX - 1)) g_iot_backlog.pop_front();
    }
    g_iot_out_message.assign(text);
    g_send_iot_message.store(true);
}

std::vector<std::string> globals_take_iot_messages()
{
    std::lock_guard lock(g_text_mutex);
    std::vector<std::string> out;
    if (g_send_iot_message.load()) {
        // The backlog comes first and the current text last, giving oldest-first order.
        out.assign(std::make_move_iterator(g_iot_backlog.begin()), std::make_move_iterator(g_iot_backlog.end()));
        out.emplace_back(g_iot_out_message.buf.data());
    }
    g_iot_backlog.clear();
    // The flag is cleared inside the lock, so a later post starts with an empty backlog.
    g_send_iot_message.store(false);
    return out;
}

bool globals_telemetry_has_samples()
{
    std::lock_guard lock(g_stat_mutex);
    bool any = false;
// Only recorded samples count; colour readings below 1.1 and presence no-readings leave sum_count
// at 0.
#define ANY_SAMPLE(item, rule) any = any || g_##item.var.sum_count > 0;
    ORVEX_GLOBALS_ITEMS(IGNORE_SCALAR, IGNORE_TEXT, IGNORE_TEXT, IGNORE_TABLE, ANY_SAMPLE)
#undef ANY_SAMPLE
    return any;
}

void globals_convert_temperature(double scale, double offset)
{
    std::lock_guard lock(g_stat_mutex);
    telemetry_var& v = g_temperature.var;
    // The linear map x' = scale * x + offset is applied to the stored values. Example with scale
    // 1.8 and offset 32: samples 20 and 30 give sum 1.8 * 50 + 32 * 2 = 154 and avg 77, which
    // equals (68 + 86) / 2. A negative scale swaps min and max, which is why both are recomputed.
    v.val = scale * v.val + offset;
    if (v.sum_count > 0) {
        const double low = scale * v.min + offset;
        const double high = scale * v.max + offset;
        v.min = std::min(low, high);
        v.max = std::max(low, high);
        v.sum = scale * v.sum + offset * v.sum_count;
        v.avg = v.sum / v.sum_count;
    }
}
