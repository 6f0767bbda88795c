/*
 * Keeps outgoing messages in a size-bounded, append-only file so they outlive restarts; the map
 * `live` mirrors the records not yet acknowledged. Each change is appended as a checksummed frame,
 * either a record, an acknowledgement or a state of counters. Opening replays the frames in order.
 * When the file would pass its capacity, it is rewritten as one state frame plus the live records,
 * and the oldest are dropped if they do not fit. One global box behind g_mu serves every public
 * function, and outbox_open must come first: outbox_add returns 0 on a closed box. With an empty
 * path, or after a flash error, the same logic runs in memory only.
 */
#include "net/outbox.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>

#include "hw/log.h"
#include "platform/port.h"

namespace {

// A frame is these 4 bytes, the payload length as a little-endian u32, a CRC over those length
// bytes and the payload, then the payload; the payload's first byte is one of the three types
// below.
constexpr char kMagic[4] = {'O', 'B', 'X', '1'};
constexpr uint8_t kRecord = 1;
constexpr uint8_t kAck = 2;
constexpr uint8_t kState = 3;
// A record payload is this head followed by the bag and then the body, which fills the rest. An
// ack holds the type and an id; a state holds the type, next_id, dropped and told.
constexpr size_t kRecordHead = 1 + 8 + 4;  // type, id, bag length
constexpr size_t kAckPayload = 1 + 8;
constexpr size_t kStatePayload = 1 + 3 * 8;
// Every compacted file begins with a state frame, so its size is reserved in every capacity check.
constexpr size_t kStateFrame = OUTBOX_FRAME_OVERHEAD + kStatePayload;

struct Stored {
    std::string bag, body;
    // Lets live_bytes drop by the exact amount when the record is acknowledged or dropped.
    size_t frame = 0;  // bytes of its frame
};

struct Box {
    bool open = false;
    std::string path;  // empty: memory only
    bool on_flash = false;
    size_t capacity = 0;
    uint64_t epoch = 0;  // of the message ids: when it was opened
    uint64_t next_id = 1;
    // Records lost for want of room; only grows, and is carried through restarts by state frames.
    uint64_t dropped = 0;
    // How much of dropped has been reported through outbox_mark_told; never above dropped.
    uint64_t told = 0;
    std::map<uint64_t, Stored> live;  // by id: oldest first
    size_t live_bytes = 0;            // frames of the live records
    // Grows with every append, including acks and state frames, until a compaction sets it to the
    // rewritten size; it is kept in memory-only mode too.
    size_t file_bytes = 0;
    uint64_t damaged = 0;
    // Length of the torn tail cut off by the last load.
    size_t cut_bytes = 0;
    long compactions = 0;
    long appends = 0;
    size_t bytes_written = 0;
};

std::mutex g_mu;
Box g_box;
// Only stored and returned here; outbox_open takes its capacity as its own argument.
std::atomic<int> g_size_kb{OUTBOX_DEFAULT_KB};

void log_error(const std::string& text) { log_log_message(1, ("Error: " + text).c_str()); }

// Little-endian byte by byte, so the file reads the same whatever the host's byte order.
void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const char* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

uint64_t get_u64(const char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

std::string frame(const std::string& payload)
{
    std::string f(kMagic, sizeof kMagic);
    std::string len;
    put_u32(len, static_cast<uint32_t>(payload.size()));
    f += len;
    // The length bytes are chained into the payload's CRC, so a damaged length also fails the
    // check.
    put_u32(f, outbox_crc32(payload, outbox_crc32(len)));
    f += payload;
    return f;
}

std::string record_frame(uint64_t id, const Stored& s)
{
    std::string p(1, static_cast<char>(kRecord));
    put_u64(p, id);
    put_u32(p, static_cast<uint32_t>(s.bag.size()));
    p += s.bag;
    p += s.body;
    return frame(p);
}

std::string ack_frame(uint64_t id)
{
    std::string p(1, static_cast<char>(kAck));
    put_u64(p, id);
    return frame(p);
}

std::string state_frame(const Box& b)
{
    std::string p(1, static_cast<char>(kState));
    put_u64(p, b.next_id);
    put_u64(p, b.dropped);
    put_u64(p, b.told);
    return frame(p);
}

// One frame read at `pos`: its payload and length, when it is whole and sound.
bool parse_frame(const std::string& data, size_t pos, std::string_view& payload, size_t& length)
{
    // Cheap checks come first: room for the header, the magic, and a length within both the limit
    // and the data left. Only then is the payload's CRC computed.
    if (data.size() - pos < OUTBOX_FRAME_OVERHEAD) return false;
    const char* p = data.data() + pos;
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return false;
    const uint32_t n = get_u32(p + 4);
    if (n < 1 || n > OUTBOX_MAX_PAYLOAD || n > data.size() - pos - OUTBOX_FRAME_OVERHEAD) return false;
    payload = std::string_view(p + OUTBOX_FRAME_OVERHEAD, n);
    if (outbox_crc32(payload, outbox_crc32(std::string_view(p + 4, 4))) != get_u32(p + 8)) return false;
    const auto type = static_cast<uint8_t>(payload[0]);
    bool ok = false;
    // A record needs its fixed head and a bag length within the payload, though the body may be
    // empty. Acks and states must be exactly their size, and an unknown type fails.
    if (type == kRecord) ok = n >= kRecordHead && get_u32(payload.data() + 9) <= n - kRecordHead;
    else if (type == kAck) ok = n == kAckPayload;
    else if (type == kState) ok = n == kStatePayload;
    // Ids start at 1, so a zero id in a record or ack marks the frame unsound; a state frame
    // carries no id.
    if (ok && type != kState && get_u64(payload.data() + 1) == 0) ok = false;
    if (!ok) return false;
    length = OUTBOX_FRAME_OVERHEAD + n;
    return true;
}

void apply(Box& b, std::string_view payload, size_t length)
{
    const char* p = payload.data();
    switch (static_cast<uint8_t>(p[0])) {
    case kRecord: {
        const uint64_t id = get_u64(p + 1);
        const uint32_t bag = get_u32(p + 9);
        Stored s;
        s.bag.assign(p + kRecordHead, bag);
        s.body.assign(p + kRecordHead + bag, payload.size() - kRecordHead - bag);
        s.frame = length;
        // A repeated id keeps its first copy and is not counted twice. next_id still moves past
        // it, so a new record never reuses an id seen in the file.
        if (b.live.emplace(id, std::move(s)).second) b.live_bytes += length;
        b.next_id = std::max(b.next_id, id + 1);
        break;
    }
    case kAck: {
        // An ack for an id that is not live, whether already acknowledged or dropped by a
        // compaction, changes nothing.
        auto it = b.live.find(get_u64(p + 1));
        if (it != b.live.end()) {
            b.live_bytes -= it->second.frame;
            b.live.erase(it);
        }
        break;
    }
    case kState:
        // Each of these only grows.
        b.next_id = std::max(b.next_id, get_u64(p + 1));
        // Taking the maximum means an older state frame read later cannot roll the counters back.
        b.dropped = std::max(b.dropped, get_u64(p + 9));
        b.told = std::max(b.told, get_u64(p + 17));
        break;
    }
}

// Reads the file's frames into the box; a damaged stretch is skipped up to
// the next sound frame, a torn tail cut off. False when it must be
// rewritten (something was skipped or cut).
bool load(Box& b, const std::string& data)
{
    size_t pos = 0;
    bool clean = true;
    while (pos < data.size()) {
        std::string_view payload;
        size_t length = 0;
        if (parse_frame(data, pos, payload, length)) {
            apply(b, payload, length);
            pos += length;
            continue;
        }
        // The search for the next magic starts one byte on, and a hit counts only when a whole
        // frame parses there, since the magic bytes may also appear inside a body.
        clean = false;
        size_t next = std::string::npos;
        for (size_t at = pos + 1; at + OUTBOX_FRAME_OVERHEAD <= data.size(); ++at) {
            at = data.find(std::string_view(kMagic, sizeof kMagic), at);
            if (at == std::string::npos) break;
            if (parse_frame(data, at, payload, length)) {
                next = at;
                break;
            }
        }
        // With no sound frame left, everything from pos on is the torn tail. It is only counted
        // here; the rewrite that the false return calls for removes it from the file.
        if (next == std::string::npos) {
            b.cut_bytes = data.size() - pos;
            log_error("the outbox ends in a torn record; " + std::to_string(b.cut_bytes) + " bytes cut off");
            break;
        }
        // Counts skipped stretches, not bytes.
        ++b.damaged;
        log_error("the outbox holds " + std::to_string(next - pos) + " damaged bytes; skipped");
        pos = next;
    }
    return clean;
}

bool append(Box& b, const std::string& bytes)
{
    // Counted before the write, even when the write fails or there is no file, so the compaction
    // trigger sees the same sizes either way.
    b.file_bytes += bytes.size();
    if (!b.on_flash) return true;
    // Opened for each call with O_APPEND, so no descriptor stays open between calls; O_NOFOLLOW
    // refuses a symbolic link at the path.
    const int fd = platform::open(b.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_error("cannot open the outbox " + b.path + " for writing: " + std::strerror(errno));
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        // After a short write the loop goes on from where it stopped; a zero or negative return
        // ends it as a failure.
        const ssize_t n = platform::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Stored means on the flash: flushed before anyone is told so.
    if (ok && platform::fsync(fd) != 0) ok = false;
    if (platform::close(fd) != 0) ok = false;
    ++b.appends;
    b.bytes_written += done;
    if (!ok) log_error("cannot write the outbox " + b.path + ": " + std::strerror(errno));
    return ok;
}

// Writes the waiting records to a new file in one atomic step. When they
// and `room` more bytes do not fit the capacity, the oldest are dropped
// first, down to seven eighths of it: a full outbox is then rewritten once
// per eighth of its size, not for every new record.
bool compact(Box& b, size_t room)
{
    if (kStateFrame + b.live_bytes + room > b.capacity) {
        // With a capacity of 8000, the target is 8000 - 1000 = 7000. The oldest records go until
        // the state frame, the live records and room take at most 7000 bytes, leaving about 1000
        // bytes of appends before the next compaction.
        const size_t target = b.capacity - b.capacity / 8;
        while (!b.live.empty() && kStateFrame + b.live_bytes + room > target) {
            b.live_bytes -= b.live.begin()->second.frame;
            b.live.erase(b.live.begin());
            ++b.dropped;
        }
    }
    // Acks and earlier state frames vanish from the file; this one state frame carries dropped and
    // told forward.
    std::string content = state_frame(b);
    for (const auto& [id, s] : b.live) content += record_frame(id, s);
    ++b.compactions;
    // Set to the new size even when the rewrite below fails.
    b.file_bytes = content.size();
    if (!b.on_flash) return true;
    b.bytes_written += content.size();
    if (!platform::replace_file(b.path.c_str(), content, 0600)) {
        log_error("cannot rewrite the outbox " + b.path + ": " + std::strerror(errno));
        // What the file holds now is unknown: appends go on after it.
        return false;
    }
    return true;
}

// A small frame (an acknowledgement, the state): appended, or the file
// compacted instead when it would outgrow its size.
void note(Box& b, const std::string& f)
{
    // A compaction writes the current state and leaves out acknowledged records, so this frame
    // need not be appended after it.
    if (b.file_bytes + f.size() > b.capacity) compact(b, 0);
    else append(b, f);
}

std::string message_id(const Box& b, uint64_t id)
{
    char text[48];
    // Epoch 255 and id 7 give "ff-7". 48 bytes hold 16 hex digits, '-', 20 decimal digits and the
    // terminator.
    std::snprintf(text, sizeof text, "%" PRIx64 "-%" PRIu64, b.epoch, id);
    return text;
}

}  // namespace

int outbox_get_size_kb() { return g_size_kb; }

void outbox_set_size_kb(int kb) { g_size_kb = kb; }

uint32_t outbox_crc32(std::string_view bytes, uint32_t crc)
{
    // Built once on first use, and a function-local static is initialised thread-safely.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Inverted on the way in and the way out, so passing an earlier result continues the CRC as
    // though the pieces were one run; frame() relies on this.
    crc = ~crc;
    for (unsigned char ch : bytes) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int outbox_open(const std::string& path, size_t capacity)
{
    std::lock_guard g(g_mu);
    // The new Box replaces g_box only at the end, so whatever an earlier open held in memory is
    // discarded.
    Box b;
    b.open = true;
    b.path = path;
    b.on_flash = !path.empty();
    // Raised to fit at least a state frame and one record with an empty bag and body.
    b.capacity = std::max(capacity, kStateFrame + OUTBOX_FRAME_OVERHEAD + kRecordHead);
    int rc = 0;
    bool rewrite = false;
    if (b.on_flash) {
        std::string data;
        if (platform::read_file(path.c_str(), data)) {
            b.file_bytes = data.size();
            rewrite = !load(b, data);
        } else if (errno == ENOENT) {
            const std::string dir = platform::parent_directory(path);
            if (!platform::exists(dir.c_str())) platform::mkdir(dir.c_str(), 0700);
            rewrite = true;
        } else {
            log_error("cannot read the outbox " + path + ": " + std::strerror(errno) + "; keeping it in memory");
            b.on_flash = false;
            rc = -1;
        }
    }
    // Message ids are the time of the opening and the record's number: a
    // number given again (after a torn tail, or a lost file) comes with
    // another time.
    b.epoch = static_cast<uint64_t>(std::max<int64_t>(platform::realtime_ns() / 1000000000LL, 0));
    // An empty file has no state frame, so it is rewritten too.
    if (b.on_flash && b.file_bytes == 0) rewrite = true;
    // A smaller size than the file was written with takes effect now.
    if (rewrite || b.file_bytes > b.capacity) {
        // A failed rewrite moves the box to memory only; compaction in memory always succeeds.
        if (!compact(b, 0) && b.on_flash) {
            log_error("the outbox " + path + " cannot be written; keeping it in memory");
            b.on_flash = false;
            rc = -1;
        }
    }
    g_box = std::move(b);
    return rc;
}

void outbox_close()
{
    std::lock_guard g(g_mu);
    // Empties and closes the box; the file stays as last written, for the next open.
    g_box = Box{};
}

bool outbox_is_open()
{
    std::lock_guard g(g_mu);
    return g_box.open;
}

uint64_t outbox_add(std::string_view bag, std::string_view body)
{
    std::lock_guard g(g_mu);
    Box& b = g_box;
    if (!b.open) return 0;
    const uint64_t id = b.next_id;
    Stored s;
    s.bag = "$.mid=" + message_id(b, id);
    if (!bag.empty()) s.bag += "&" + std::string(bag);
    s.body = body;
    const std::string f = record_frame(id, s);
    s.frame = f.size();
    // Refuses a record that could not be kept even with every other record dropped, or whose
    // payload passes the frame limit.
    if (f.size() - OUTBOX_FRAME_OVERHEAD > OUTBOX_MAX_PAYLOAD || kStateFrame + f.size() > b.capacity) {
        // Lost for want of room like a dropped record, and counted so.
        log_error("a message of " + std::to_string(f.size()) + " bytes does not fit the outbox; dropped");
        ++b.dropped;
        note(b, state_frame(b));
        return 0;
    }
    // The id is used up only once the record fits, so refused messages take no id.
    ++b.next_id;
    // Compaction runs before the append, with room for the new frame. The new record is not in
    // live yet, so the oldest make way for it and it cannot be dropped itself.
    if (b.file_bytes + f.size() > b.capacity) compact(b, f.size());
    // Kept in memory even when the flash refuses it: it still goes out.
    append(b, f);
    b.live_bytes += s.frame;
    b.live.emplace(id, std::move(s));
    return id;
}

void outbox_make_room(size_t bytes)
{
    std::lock_guard g(g_mu);
    Box& b = g_box;
    // Compacts only when an append of `bytes` would pass the capacity, following the same room
    // rule as outbox_add.
    if (b.open && b.file_bytes + bytes > b.capacity) compact(b, bytes);
}

std::vector<outbox_record> outbox_peek(size_t max, const std::function<bool(uint64_t id)>& skip)
{
    std::lock_guard g(g_mu);
    std::vector<outbox_record> out;
    for (const auto& [id, s] : g_box.live) {
        if (out.size() >= max) break;
        // skip runs under g_mu, so it must not call the outbox functions: std::mutex is not
        // recursive. The result holds copies, oldest first, at most max of them.
        if (skip && skip(id)) continue;
        out.push_back(outbox_record{id, s.bag, s.body});
    }
    return out;
}

bool outbox_ack(uint64_t id)
{
    std::lock_guard g(g_mu);
    Box& b = g_box;
    auto it = b.live.find(id);
    // False for an id never added, already acknowledged, or dropped to make room.
    if (it == b.live.end()) return false;
    b.live_bytes -= it->second.frame;
    b.live.erase(it);
    note(b, ack_frame(id));
    return true;
}

void outbox_mark_told(uint64_t dropped)
{
    std::lock_guard g(g_mu);
    Box& b = g_box;
    // Clamped to the real dropped count, and only raises told; nothing is written when told would
    // not change.
    dropped = std::min(dropped, b.dropped);
    if (!b.open || dropped <= b.told) return;
    b.told = dropped;
    note(b, state_frame(b));
}

outbox_stats outbox_get_stats()
{
    std::lock_guard g(g_mu);
    const Box& b = g_box;
    outbox_stats s;
    s.open = b.open;
    s.on_flash = b.on_flash;
    s.count = b.live.size();
    s.file_bytes = b.file_bytes;
    s.capacity = b.capacity;
    s.dropped = b.dropped;
    s.dropped_told = b.told;
    s.damaged = b.damaged;
    s.cut_bytes = b.cut_bytes;
    s.compactions = b.compactions;
    s.appends = b.appends;
    s.bytes_written = b.bytes_written;
    return s;
}

std::string outbox_message_id(uint64_t id)
{
    std::lock_guard g(g_mu);
    // Uses the current epoch, so it matches a record's $.mid only for records added since this
    // open.
    return message_id(g_box, id);
}
