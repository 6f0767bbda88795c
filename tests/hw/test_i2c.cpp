/*
 * Tests the I2C helper calls against a simulated bus that has one register-pointer chip attached
 * at kAddr. SetUp starts the meter test base, lowers the log level to 1 so only error lines print,
 * and attaches the chip. Each test calls an i2c_ function and compares what reached the bus with
 * what it expects: the bus log of messages, the running request counter, and the printed output.
 * The failure tests use bus 0 at an address with no chip, and bus 1, which cannot be opened. They
 * check the retry count and that exactly one error line is printed.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hw/i2c.h"
#include "sim/i2c_bus.h"
#include "tests/fixture.h"

namespace {

// A register-pointer chip: the first written byte selects the register,
// further bytes and reads go on from there. It can refuse (NAK) its first
// few transactions, as a chip still busy converting does.
class RegisterChip : public sim::I2cChip {
public:
    // All 256 entries can be indexed by any uint8_t pointer. Because ptr_ is a uint8_t, a run that
    // passes 0xff wraps around to 0x00.
    std::array<uint8_t, 256> regs{};
    // The chip refuses accesses until end() has been called this many times. At 0 it never
    // refuses.
    int nak_first = 0;

    // An empty write is accepted and leaves the pointer where it was. Otherwise the first byte
    // sets the pointer and each later byte is stored at the next register. For example, {0x03,
    // 0xef, 0xcd} sets regs[3] = 0xef and regs[4] = 0xcd, and leaves ptr_ at 5.
    bool write(std::span<const uint8_t> bytes) override
    {
        if (busy()) return false;
        if (bytes.empty()) return true;
        ptr_ = bytes[0];
        for (size_t i = 1; i < bytes.size(); ++i) regs[ptr_++] = bytes[i];
        return true;
    }
    bool read(std::span<uint8_t> bytes) override
    {
        if (busy()) return false;
        // A read starts at ptr_ and advances it. A read with no register write before it therefore
        // continues from wherever the last access stopped.
        for (auto& b : bytes) b = regs[ptr_++];
        return true;
    }
    // end() counts transactions, and busy() compares that count with nak_first.
    void end() override { ++transactions_; }

private:
    bool busy() const { return transactions_ < nak_first; }
    uint8_t ptr_ = 0;
    int transactions_ = 0;
};

constexpr uint8_t kAddr = 0x10;

class I2c : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        // A level-1 message prints and a level-3 success line does not, so the printed output in
        // these tests holds only errors. SuccessLinesAtStatusLevel raises the level to 3.
        globals_set_log_level(1);
        // The address passed here is the fixture member chip, which lives as long as the fixture
        // does.
        bus().attach(kAddr, &chip);
    }
    sim::I2cBus& bus() { return model<sim::I2cBus>(); }
    // The messages of the bus log as (read?, bytes).
    std::vector<std::pair<bool, std::vector<uint8_t>>> messages()
    {
        std::vector<std::pair<bool, std::vector<uint8_t>>> out;
        // Only the direction and bytes of each message are kept, so comparisons ignore the
        // address. WritesPutTheBytesOnTheBusInOrder checks the address on its own.
        for (const auto& t : bus().log()) out.emplace_back(t.read, t.bytes);
        return out;
    }
    RegisterChip chip;
};

using Bytes = std::vector<uint8_t>;

TEST_F(I2c, RegisterWordByteOrder)
{
    chip.regs[0x05] = 0x12;
    chip.regs[0x06] = 0x34;
    const struct {
        const char* name;
        bool msb_first;
        unsigned expected;
    } cases[] = {{"msb first", true, 0x1234}, {"lsb first", false, 0x3412}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared on each pass so that messages() shows only this call. The request
        // counter is cumulative, which is why the count is taken as a difference from before.
        bus().clear_log();
        long before = bus().requests();
        unsigned val = 0;
        EXPECT_EQ(i2c_get_register_word(0, kAddr, 0x05, &val, c.msb_first), 0);
        EXPECT_EQ(val, c.expected);
        // Register write and read in one combined request.
        EXPECT_EQ(bus().requests() - before, 1);
        // The bus traffic is the same in both cases: a write of register 0x05, then a two-byte
        // read. msb_first changes only how 0x12 and 0x34 are combined into val.
        EXPECT_EQ(messages(), (std::vector<std::pair<bool, Bytes>>{{false, {0x05}}, {true, {0x12, 0x34}}}));
    }
}

TEST_F(I2c, ReadsOfByteRuns)
{
    // Registers 0x20 to 0x25 hold 0xa0 to 0xa5.
    for (int i = 0; i < 6; ++i) chip.regs[0x20 + i] = static_cast<uint8_t>(0xa0 + i);

    std::array<unsigned char, 6> bytes{};
    EXPECT_EQ(i2c_get_register_bytes(0, kAddr, 0x20, bytes.data(), 6), 0);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}));
    EXPECT_EQ(messages(), (std::vector<std::pair<bool, Bytes>>{{false, {0x20}}, {true, {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}}}));

    // A plain read continues where the chip's pointer stands: no register write.
    bus().clear_log();
    // A lone command byte is a one-byte write. It moves the chip's pointer to 0x22 without storing
    // anything, so the plain read that follows returns registers 0x22 to 0x24.
    ASSERT_EQ(i2c_send_command_byte(0, kAddr, 0x22), 0);
    std::array<unsigned char, 3> buf{};
    EXPECT_EQ(i2c_get_bytes(0, kAddr, buf.data(), 3), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), (Bytes{0xa2, 0xa3, 0xa4}));
    EXPECT_EQ(messages(), (std::vector<std::pair<bool, Bytes>>{{false, {0x22}}, {true, {0xa2, 0xa3, 0xa4}}}));
}

TEST_F(I2c, WritesPutTheBytesOnTheBusInOrder)
{
    const struct {
        const char* name;
        std::function<int()> call;
        Bytes bytes;
    } cases[] = {
        {"register word, low byte first", [] { return i2c_set_register_word(0, kAddr, 0, 0x1234); }, {0x00, 0x34, 0x12}},
        {"register word ignores bits above 15", [] { return i2c_set_register_word(0, kAddr, 0x03, 0xabcdef); },
         {0x03, 0xef, 0xcd}},
        {"one byte", [] { return i2c_set_register_1_byte(0, kAddr, 0x0a, 0x5c); }, {0x0a, 0x5c}},
        {"two bytes in the caller's order", [] { return i2c_set_register_2_bytes(0, kAddr, 0x01, 0x83, 0x10); },
         {0x01, 0x83, 0x10}},
        {"command byte", [] { return i2c_send_command_byte(0, kAddr, 0xfe); }, {0xfe}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus().clear_log();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(messages(), (std::vector<std::pair<bool, Bytes>>{{false, c.bytes}}));
        // The size is asserted before log()[0] is indexed.
        ASSERT_EQ(bus().log().size(), 1u);
        EXPECT_EQ(bus().log()[0].addr, kAddr);
    }
}

// Both message strings omit the trailing newline, which the tests append.
struct FailureCase {
    const char* name;
    std::function<int(int bus)> call;
    std::string absent;    // message when nobody answers
    std::string no_bus;    // message when the bus device cannot be opened
};

// No chip is attached at 0x48. The outputs go to function-local statics so the lambdas need no
// captures and still write into storage that outlives the call. Write errors print the register in
// lowercase hex without leading zeros, so 0x0c becomes "c". Read errors print no address at all.
std::vector<FailureCase> failure_cases()
{
    static unsigned val;
    static std::array<unsigned char, 4> buf;
    return {
        {"register word read", [](int b) { return i2c_get_register_word(b, 0x48, 0x01, &val, true); },
         "Error: Unable to read i2c data", "Error: Unable to open i2c bus"},
        {"register bytes read", [](int b) { return i2c_get_register_bytes(b, 0x48, 0x01, buf.data(), 4); },
         "Error: Unable to read i2c data", "Error: Unable to open i2c bus"},
        {"bytes read", [](int b) { return i2c_get_bytes(b, 0x48, buf.data(), 4); }, "Error: Unable to read i2c data",
         "Error: Unable to open i2c bus"},
        {"register word write", [](int b) { return i2c_set_register_word(b, 0x48, 0x1f, 0x1234); },
         "Error: Unable to write i2c data at address 48 register 1f",
         "Error: Unable to open i2c bus at address 48 register 1f"},
        {"one byte write", [](int b) { return i2c_set_register_1_byte(b, 0x48, 0x0c, 1); },
         "Error: Unable to write i2c data at address 48 register c",
         "Error: Unable to open i2c bus at address 48 register c"},
        {"two bytes write", [](int b) { return i2c_set_register_2_bytes(b, 0x48, 0xa0, 1, 2); },
         "Error: Unable to write i2c data at address 48 register a0",
         "Error: Unable to open i2c bus at address 48 register a0"},
        {"command byte", [](int b) { return i2c_send_command_byte(b, 0x48, 0xe3); },
         "Error: Unable to write i2c data at address 48", "Error: Unable to open i2c bus at address 48"},
    };
}

TEST_F(I2c, AnAbsentChipCosts20AttemptsThenOneErrorLine)
{
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        long before = bus().requests();
        std::string out = orvex_test::printed([&] { EXPECT_EQ(c.call(0), 1); });
        // Every failing call makes exactly 20 bus requests before it gives up and returns 1.
        EXPECT_EQ(bus().requests() - before, 20);
        EXPECT_EQ(out, c.absent + "\n");
    }
}

TEST_F(I2c, ABusThatCannotBeOpenedReportsTheOpen)
{
    // There is no /dev/i2c-1 on the meter.
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(c.call(1), 1); });
        EXPECT_EQ(out, c.no_bus + "\n");
    }
    // The counter is still 0 after every case, so none of the calls on bus 1 reached the simulated
    // bus.
    EXPECT_EQ(bus().requests(), 0);
}

TEST_F(I2c, AChipThatNaksItsFirstAttemptsIsRetried)
{
    // The cases pin down the retry limit. With 19 refusals the 20th attempt succeeds. With 20
    // refusals every attempt fails, and the call returns 1 and prints one error line.
    const struct {
        int naks;
        int result;
        long requests;
        const char* printed;
    } cases[] = {
        {0, 0, 1, ""},
        {1, 0, 2, ""},
        {19, 0, 20, ""},
        {20, 1, 20, "Error: Unable to read i2c data\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.naks);
        // A fresh chip is attached at 0x40 on each pass and detached at the end of the pass,
        // before this local object is destroyed.
        RegisterChip busy;
        busy.regs[0x00] = 0x0b;
        busy.regs[0x01] = 0x80;
        busy.nak_first = c.naks;
        bus().attach(0x40, &busy);
        long before = bus().requests();
        // 0xdead is a sentinel value. It survives only if a failed read leaves val untouched.
        unsigned val = 0xdead;
        std::string out = orvex_test::printed([&] { EXPECT_EQ(i2c_get_register_word(0, 0x40, 0x00, &val, true), c.result); });
        EXPECT_EQ(bus().requests() - before, c.requests);
        EXPECT_EQ(out, c.printed);
        // The value is set only by a read that succeeded.
        EXPECT_EQ(val, c.result == 0 ? 0x0b80u : 0xdeadu);
        bus().detach(0x40);
    }
}

TEST_F(I2c, SuccessLinesAtStatusLevel)
{
    // At level 3, each successful read or write prints one success line.
    globals_set_log_level(3);
    unsigned val = 0;
    EXPECT_EQ(orvex_test::printed([&] { i2c_get_register_word(0, kAddr, 0, &val, true); }), "Success: i2c read\n");
    EXPECT_EQ(orvex_test::printed([] { i2c_set_register_1_byte(0, kAddr, 0, 1); }), "Success: i2c write\n");
}

}  // namespace
