#include <gtest/gtest.h>

#include <string>

#include "core/record_slots.hpp"

namespace slots = vorl_duvu::core::slots;

namespace {

constexpr std::size_t kSlot = slots::kFirstSlotSize;

// A file of two slots as the writer leaves it: each slot's bytes, or zeros
// where none was written.
std::string file_of(const std::string& first, const std::string& second) {
    std::string out(2 * kSlot, '\0');
    out.replace(0, first.size(), first);
    out.replace(kSlot, second.size(), second);
    return out;
}

// What `file` holds at an offset, as a file read gives it: less at its end.
auto reader_of(const std::string& file) {
    return [&file](std::uint64_t offset, std::size_t length) {
        return offset >= file.size() ? std::string() : file.substr(static_cast<std::size_t>(offset), length);
    };
}

TEST(RecordSlots, TheLatestWholeSlotStands) {
    // Records over a page: half a slot's write ends within the record.
    const std::string pad(6000, 'x');
    const std::string one = slots::encode(7, R"({"op":"install","pad":")" + pad + "\"}");
    const std::string two = slots::encode(8, R"({"op":"uninstall","pad":")" + pad + "\"}");
    std::string torn = two;
    torn.replace(torn.size() / 2, torn.size() / 2, torn.size() / 2, '\0');
    std::string flipped = two;
    flipped[slots::kHeaderSize + 3] ^= 1;  // a byte of the record itself
    std::string renumbered = two;
    renumbered[8] ^= 1;  // the sequence number, its digest unchanged
    std::string longer = two;
    longer[16] = 100;  // a length the digest does not cover
    struct Row {
        const char* name;
        std::string first;
        std::string second;
        int index;  // -1: none stands
        std::string op;
    };
    const std::vector<Row> rows = {
        {"both whole: the higher number", one, two, 1, "uninstall"},
        {"both whole, in the other order", two, one, 0, "uninstall"},
        {"the newer cut at half: the other stands", one, torn.substr(0, torn.size() / 2), 0, "install"},
        {"the newer's bytes zeroed from half", one, torn, 0, "install"},
        {"a byte of the newer changed", one, flipped, 0, "install"},
        {"the newer's number changed", one, renumbered, 0, "install"},
        {"the newer's length changed", one, longer, 0, "install"},
        {"one never written", "", two, 1, "uninstall"},
        {"neither whole", flipped, torn, -1, ""},
        {"never written at all", "", "", -1, ""},
        {"the same number twice: the first", one, slots::encode(7, R"({"op":"uninstall"})"), 0, "install"},
        {"a torn newer claiming a higher number", one, longer.substr(0, slots::kHeaderSize), 0, "install"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = file_of(row.first, row.second);
        // Read whole, and slot by slot: the same answer.
        std::string held;
        const auto by_slot = slots::latest_read(file.size(), reader_of(file), held);
        for (const auto& latest : {slots::latest(file), by_slot}) {
            if (row.index < 0) {
                EXPECT_FALSE(latest.has_value());
                continue;
            }
            ASSERT_TRUE(latest.has_value());
            EXPECT_EQ(latest->index, row.index);
            EXPECT_NE(std::string(latest->slot.bytes).find(row.op), std::string::npos) << latest->slot.bytes;
        }
        if (by_slot) {
            EXPECT_EQ(by_slot->slot.bytes, slots::latest(file)->slot.bytes);
        }
    }
    // Neither a file of another size.
    std::string held;
    EXPECT_FALSE(slots::latest_read(kSlot, reader_of(std::string(kSlot, '\0')), held).has_value());
}

// A record of nothing under way, read slot by slot, costs two headers and
// its own: the older slot's record (every file the last change named) is
// not read.
TEST(RecordSlots, TheOlderRecordIsNotReadWhenTheNewerIsWhole) {
    const std::string older = slots::encode(7, std::string(kSlot - slots::kHeaderSize, 'x'));
    for (const auto& file : {file_of(older, slots::encode(8, "")), file_of(slots::encode(8, ""), older)}) {
        std::size_t read = 0;
        std::string held;
        const auto latest = slots::latest_read(
            file.size(),
            [&](std::uint64_t offset, std::size_t length) {
                read += length;
                return reader_of(file)(offset, length);
            },
            held);
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(latest->slot.sequence, 8u);
        EXPECT_TRUE(latest->slot.bytes.empty());
        EXPECT_EQ(read, 3 * slots::kHeaderSize);
    }
}

// A new file a power cut caught before its flush returned (its name on
// disk, its size or bytes not all) is one never made; any file whose second
// slot was ever written, or that holds a whole slot, is not.
TEST(RecordSlots, OnlyAFileCutShortWhileMadeIsTakenForOneNeverMade) {
    const std::string one = slots::encode(1, R"({"op":"install"})");
    std::string torn = one;
    torn[slots::kHeaderSize] ^= 1;
    const std::string made = slots::image(kSlot, 1, R"({"op":"install"})");
    // A first file larger than the first size is made whole before it is
    // named: torn, it is not one cut short while made.
    const std::string long_record = R"({"op":"install","pad":")" + std::string(kSlot, 'x') + "\"}";
    std::string long_torn = slots::image(slots::slot_size_for(long_record.size()), 1, long_record);
    long_torn[slots::kHeaderSize + 100] ^= 1;
    const struct {
        const char* name;
        std::string file;
        bool never_made;
    } rows[] = {
        {"nothing reached the disk", "", true},
        {"its size and no bytes", std::string(2 * kSlot, '\0'), true},
        {"part of its first slot", made.substr(0, 4096), true},
        {"its first slot torn", file_of(torn, ""), true},
        {"whole", made, false},
        {"its first slot whole, the size cut", made.substr(0, kSlot), true},
        {"a larger first file torn", long_torn, false},
        {"a second slot written, neither whole", file_of(torn, torn), false},
        {"a second slot written, torn, the first whole", file_of(one, torn), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(slots::cut_short_while_made(row.file), row.never_made);
    }
}

TEST(RecordSlots, AnEmptyRecordIsWholeAndSaysNothing) {
    const std::string file = file_of(slots::encode(3, "x"), slots::encode(4, ""));
    const auto latest = slots::latest(file);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->slot.sequence, 4u);
    EXPECT_TRUE(latest->slot.bytes.empty());
}

TEST(RecordSlots, SizesAreWholePagesAndGrowByDoubling) {
    EXPECT_EQ(slots::encode(1, "").size(), slots::kPage);
    EXPECT_EQ(slots::encode(1, std::string(slots::kPage - slots::kHeaderSize + 1, 'x')).size(), 2 * slots::kPage);
    EXPECT_EQ(slots::slot_size_for(0), kSlot);
    EXPECT_EQ(slots::slot_size_for(kSlot - slots::kHeaderSize), kSlot);
    EXPECT_EQ(slots::slot_size_for(kSlot - slots::kHeaderSize + 1), 2 * kSlot);
    EXPECT_EQ(slots::slot_size_for(5 * kSlot), 8 * kSlot);
    // A file of any other size is not this layout's.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{kSlot}, std::uint64_t{2 * kSlot + 1},
                                     std::uint64_t{2 * kSlot + slots::kPage}})
        EXPECT_FALSE(slots::slot_size_of(size).has_value()) << size;
    EXPECT_EQ(slots::slot_size_of(6 * kSlot), 3 * kSlot);

    // A record larger than the first slot: a file of larger slots, the
    // record in the first, the second never written.
    const std::string big(3 * kSlot, 'r');
    const std::string image = slots::image(slots::slot_size_for(big.size()), 9, big);
    EXPECT_EQ(image.size(), 8 * kSlot);
    const auto latest = slots::latest(image);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->index, 0);
    EXPECT_EQ(latest->slot.bytes, big);
    EXPECT_FALSE(slots::decode(std::string_view(image).substr(4 * kSlot)).has_value());
}

TEST(RecordSlots, TheNumberOfAHeaderIsReadWholeOrNot) {
    std::string torn = slots::encode(41, "abc");
    torn[slots::kHeaderSize] = 'x';
    EXPECT_EQ(slots::sequence_in(torn.substr(0, slots::kHeaderSize)), 41u);
    EXPECT_EQ(slots::sequence_in(std::string(slots::kHeaderSize, '\0')), 0u);
}

}  // namespace
