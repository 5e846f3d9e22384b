// The receive batch: datagrams that lie exactly in their landing regions are offered where they
// lie; everything else, single or coalesced, comes back whole and in order, whatever part of it
// landed in a region.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzr/qzr_receive.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A datagram of nData data bytes behind a header, each byte telling datagram and position; its
// first byte is its tag times 41.
Bytes MakeDatagram(uint8_t bTag, size_t nData) {
    Bytes bytes(QZR_HEADER_SIZE + nData);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(bTag * 41 + i * 3);
    return bytes;
}

// What the system does on receipt: the bytes scattered over the slot's pieces in order.
void Arrive(platform::DatagramSlot& slot, const Bytes& bytes, size_t nSegmentSize) {
    size_t nAt = 0;
    for (size_t i = 0; i < slot.nPieces && nAt < bytes.size(); ++i) {
        size_t n = std::min(slot.pPieces[i].iov_len, bytes.size() - nAt);
        std::memcpy(slot.pPieces[i].iov_base, bytes.data() + nAt, n);
        nAt += n;
    }
    slot.nBytes = nAt;
    slot.bTruncated = nAt < bytes.size();
    slot.nSegmentSize = nSegmentSize;
    slot.from = NetAddress(10, 0, 0, 7).ToSocketAddress(1);
}

struct SlotContent {
    std::vector<Bytes> datagrams;  // several: coalesced, in segments of the first's length
};

struct BatchCase {
    std::string strName;
    std::vector<size_t> regionBytes;
    size_t nPerSlot;
    std::vector<SlotContent> slots;
    std::vector<uint8_t> declined;  // tags of datagrams the taker declines
    std::vector<uint8_t> inPlace;   // tags expected to be taken where they lie, in order
    std::vector<uint8_t> rest;      // tags expected back whole, in order
};

void PrintTo(const BatchCase& c, std::ostream* pOs) {
    *pOs << c.strName;
}

class ReceiveBatchTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ReceiveBatchTest, TakesWhatLiesInPlaceAndGivesBackTheRestWhole) {
    const BatchCase& c = GetParam();
    std::vector<Bytes> blocks;
    std::vector<QzrLandingRegion> regions;
    for (size_t n : c.regionBytes)
        blocks.emplace_back(n, 0);
    for (Bytes& block : blocks)
        regions.push_back({block.data(), block.size()});
    CQzrReceiveBatch batch;
    batch.Prepare(regions.data(), regions.size(), c.nPerSlot);
    std::vector<Bytes> all;
    for (size_t k = 0; k < c.slots.size(); ++k) {
        Bytes joined;
        for (const Bytes& datagram : c.slots[k].datagrams) {
            joined.insert(joined.end(), datagram.begin(), datagram.end());
            all.push_back(datagram);
        }
        size_t nSegment = c.slots[k].datagrams.size() > 1 ? c.slots[k].datagrams[0].size() : 0;
        Arrive(batch.Slots()[k], joined, nSegment);
    }
    auto find = [&](uint8_t bTag) -> const Bytes& {
        for (const Bytes& datagram : all)
            if (datagram[0] == static_cast<uint8_t>(bTag * 41))
                return datagram;
        static const Bytes none;
        return none;
    };
    std::vector<uint8_t> inPlace;
    batch.TakeInPlace(c.slots.size(), [&](const uint8_t* pHeader, size_t nRegion,
                                          const uint8_t* pData, size_t nData, NetAddress from) {
        uint8_t bTag = static_cast<uint8_t>(pHeader[0] / 41);
        if (std::find(c.declined.begin(), c.declined.end(), bTag) != c.declined.end())
            return false;
        const Bytes& datagram = find(bTag);
        EXPECT_EQ(pData, regions[nRegion].pData);
        EXPECT_EQ(Bytes(pData, pData + nData),
                  Bytes(datagram.begin() + QZR_HEADER_SIZE, datagram.end()));
        EXPECT_EQ(from, NetAddress(10, 0, 0, 7));
        inPlace.push_back(bTag);
        return true;
    });
    std::vector<uint8_t> rest;
    batch.ForEachRest(c.slots.size(),
                      [&](const uint8_t* pBytes, size_t nBytes, NetAddress from, bool bTruncated) {
                          uint8_t bTag = static_cast<uint8_t>(pBytes[0] / 41);
                          EXPECT_FALSE(bTruncated);
                          EXPECT_EQ(Bytes(pBytes, pBytes + nBytes), find(bTag));
                          EXPECT_EQ(from, NetAddress(10, 0, 0, 7));
                          rest.push_back(bTag);
                      });
    EXPECT_EQ(inPlace, c.inPlace);
    EXPECT_EQ(rest, c.rest);
}

const BatchCase CASES[] = {
    {"no_regions", {}, 1, {{{MakeDatagram(1, 10)}}, {{MakeDatagram(2, 0)}}}, {}, {}, {1, 2}},
    {"exact_fit_lands_shorter_does_not",
     {100, 100},
     1,
     {{{MakeDatagram(1, 100)}}, {{MakeDatagram(2, 10)}}},
     {},
     {1},
     {2}},
    {"declined_is_copied_out_of_its_region", {100}, 1, {{{MakeDatagram(1, 100)}}}, {1}, {}, {1}},
    {"longer_spills_past_its_region", {100}, 1, {{{MakeDatagram(1, 300)}}}, {}, {}, {1}},
    {"slots_beyond_the_regions",
     {50},
     1,
     {{{MakeDatagram(1, 50)}}, {{MakeDatagram(2, 50)}}},
     {},
     {1},
     {2}},
    {"coalesced_all_in_place_the_last_shorter",
     {60, 60, 20},
     3,
     {{{MakeDatagram(1, 60), MakeDatagram(2, 60), MakeDatagram(3, 20)}}},
     {},
     {1, 2, 3},
     {}},
    {"coalesced_declined_in_the_middle",
     {60, 60, 60},
     3,
     {{{MakeDatagram(1, 60), MakeDatagram(2, 60), MakeDatagram(3, 60), MakeDatagram(4, 60)}}},
     {2},
     {1},
     {2, 3, 4}},
    {"coalesced_slots_in_place_one_after_another",
     {60, 60, 60, 60},
     2,
     {{{MakeDatagram(1, 60), MakeDatagram(2, 60)}}, {{MakeDatagram(3, 60), MakeDatagram(4, 60)}}},
     {},
     {1, 2, 3, 4},
     {}},
    // 4 and 5 lie in their places, but taken there they would go (and be confirmed) before 3,
    // which arrived before them.
    {"coalesced_past_the_regions_then_the_next_slot_in_order",
     {60, 60, 60, 60},
     2,
     {{{MakeDatagram(1, 60), MakeDatagram(2, 60), MakeDatagram(3, 60)}},
      {{MakeDatagram(4, 60), MakeDatagram(5, 60)}}},
     {},
     {1, 2},
     {3, 4, 5}},
    {"coalesced_of_another_size",
     {60, 60},
     2,
     {{{MakeDatagram(1, 30), MakeDatagram(2, 30), MakeDatagram(3, 30)}}},
     {},
     {},
     {1, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveBatchTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<BatchCase>& param) {
                             return param.param.strName;
                         });

}  // namespace
