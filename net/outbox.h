// The outbox: every telemetry record and device-to-cloud message is stored
// on the meter's flash before the IoT link is offered it, and removed only
// when the hub has acknowledged it, so that outages, IoT restarts, resets
// and power cuts lose nothing measured. What is stored is sent oldest
// first, with the timestamps it was made with.
//
// The file is a log of frames, each "OBX1", the payload's length (4 bytes,
// little-endian), the CRC32 of length and payload (4 bytes), then the
// payload: a record (its id, property bag and body), the acknowledgement of
// a record, or the outbox's state (the next id, the count of records
// dropped from a full outbox and how many of those the cloud has been told
// of). Records and acknowledgements are appended
// and flushed; a damaged frame is skipped and a torn tail cut off when the
// file is read, never sent. When the file would outgrow its size it is
// compacted: the records still waiting are written to a new file, flushed
// and renamed over the old one. When even they do not fit, the oldest are
// dropped (and counted) first, down to seven eighths of the size, so that
// a full outbox is rewritten once per eighth of its size.
//
// Each record's property bag begins with its message id ("$.mid=T-ID": T
// the time the outbox was opened, in hexadecimal seconds, ID the record's
// number), so the cloud can recognise a record that reached it twice.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The meter's data directory: not the configuration directory.
inline constexpr char OUTBOX_DIRECTORY[] = "/var/lib/orvex";
inline constexpr char OUTBOX_FILE[] = "/var/lib/orvex/outbox";
// The size setting ("Outbox Size (KB)" of devicecfg.csv): default and range.
inline constexpr int OUTBOX_DEFAULT_KB = 1024;
inline constexpr int OUTBOX_MIN_KB = 16;
inline constexpr int OUTBOX_MAX_KB = 16384;
// The setting itself, read from devicecfg.csv at start-up; the outbox takes
// it when it is opened.
int outbox_get_size_kb();
void outbox_set_size_kb(int kb);
// What framing adds to a payload, and the largest payload a frame may hold
// (the hub takes messages of up to 256 KB).
inline constexpr size_t OUTBOX_FRAME_OVERHEAD = 12;
inline constexpr size_t OUTBOX_MAX_PAYLOAD = 260 * 1024;

struct outbox_record {
    uint64_t id = 0;
    std::string bag;   // property bag, beginning with "$.mid=..."
    std::string body;
};

struct outbox_stats {
    bool open = false;
    bool on_flash = false;       // false: in memory only
    size_t count = 0;            // records waiting
    size_t file_bytes = 0;       // size of the file (or what it would be)
    size_t capacity = 0;
    uint64_t dropped = 0;        // records dropped from a full outbox, ever
    uint64_t dropped_told = 0;   // of those, the ones the cloud was told of
    uint64_t damaged = 0;        // damaged stretches skipped when the file was read
    size_t cut_bytes = 0;        // bytes of a torn tail cut off when the file was read
    long compactions = 0;        // since it was opened
    long appends = 0;            // frames appended since it was opened
    size_t bytes_written = 0;    // appended and compacted, since it was opened
};

// Opens the outbox kept in the file at `path` (created with its directory
// when missing), reading what it holds; an empty path keeps it in memory
// only. `capacity` is the most the file may take, in bytes. Opening again
// reads the file again. 0, or -1 when the file can be neither read nor
// made (the outbox then works in memory, and says so).
int outbox_open(const std::string& path, size_t capacity);
void outbox_close();
bool outbox_is_open();

// Stores a message, its bag prefixed with its message id: the id, or 0
// when the outbox is not open or the message cannot fit even an empty one.
// Full: the oldest records are dropped to make room.
uint64_t outbox_add(std::string_view bag, std::string_view body);
// Makes room for `bytes` more (compacting the file, dropping the oldest
// when it must), so that a message stored next drops nothing.
void outbox_make_room(size_t bytes);
// The oldest records, at most `max`, leaving out those `skip` names.
std::vector<outbox_record> outbox_peek(size_t max, const std::function<bool(uint64_t id)>& skip = {});
// The hub acknowledged a record: it goes. False when it was not there.
bool outbox_ack(uint64_t id);
// The cloud has been told of the first `dropped` drops.
void outbox_mark_told(uint64_t dropped);
outbox_stats outbox_get_stats();
// The message id of a record, as its bag carries it.
std::string outbox_message_id(uint64_t id);

// CRC-32 (IEEE 802.3, as zlib's crc32).
uint32_t outbox_crc32(std::string_view bytes, uint32_t crc = 0);
