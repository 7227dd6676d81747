#include "TallowickKit/IPC/Frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using namespace std::string_literals;

TEST(Frame, EncodesLengthKindAndIdBigEndian) {
    const std::string bytes = encodeFrame(FrameKind::reply, 0x0102030405060708ULL, "{}");
    EXPECT_EQ(bytes, "\x00\x00\x00\x0B\x02\x01\x02\x03\x04\x05\x06\x07\x08{}"s);
}

TEST(Frame, AnEmptyPayloadIsAValidFrame) {
    FrameReader reader;
    reader.feed(encodeFrame(FrameKind::request, 7, ""));
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Frame{FrameKind::request, 7, ""}));
    EXPECT_EQ(reader.buffered(), 0u);
}

// Sockets deliver bytes in arbitrary pieces; every split of a stream of
// frames must give back the same frames.
TEST(Frame, FramesSurviveEverySplitOfTheStream) {
    const std::vector<Frame> frames = {
        {FrameKind::request, 1, R"({"ping":{}})"},
        {FrameKind::reply, 1, R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})"},
        {FrameKind::request, 0xFFFFFFFFFFFFFFFFULL, ""},
    };
    std::string stream;
    for (const Frame& f : frames) {
        appendFrame(stream, f.kind, f.id, f.payload);
    }
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); second += 7) {
            SCOPED_TRACE("split at " + std::to_string(first) + " and " + std::to_string(second));
            FrameReader reader;
            std::vector<Frame> got;
            for (auto piece : {stream.substr(0, first), stream.substr(first, second - first), stream.substr(second)}) {
                reader.feed(piece);
                while (auto frame = reader.next()) {
                    got.push_back(*frame);
                }
            }
            EXPECT_EQ(got, frames);
            EXPECT_EQ(reader.fault(), FrameReader::Fault::none);
        }
    }
}

TEST(Frame, StreamFaultsAreDetectedFromTheHeaderAlone) {
    struct Case {
        const char* what;
        std::string bytes;
        FrameReader::Fault fault;
    };
    const Case cases[] = {
        // Judged before any body arrives, so nothing is buffered for it.
        {"length one past 16 MiB", "\x01\x00\x00\x01"s, FrameReader::Fault::tooLarge},
        {"largest length", "\xFF\xFF\xFF\xFF"s, FrameReader::Fault::tooLarge},
        {"length below the header", "\x00\x00\x00\x08"s, FrameReader::Fault::tooShort},
        {"length zero", "\x00\x00\x00\x00"s, FrameReader::Fault::tooShort},
        {"kind zero", "\x00\x00\x00\x09\x00"s, FrameReader::Fault::badKind},
        {"kind three", "\x00\x00\x00\x09\x03"s, FrameReader::Fault::badKind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameReader reader;
        reader.feed(c.bytes);
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(reader.fault(), c.fault);
        // The fault sticks: later good frames are not read.
        reader.feed(encodeFrame(FrameKind::request, 1, "{}"));
        EXPECT_FALSE(reader.next());
    }
}

TEST(Frame, ExactlySixteenMebibytesIsAccepted) {
    FrameReader reader;
    std::string payload(maxFramePayload, 'x');
    reader.feed(encodeFrame(FrameKind::request, 3, payload));
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.size(), maxFramePayload);
}

TEST(Frame, AFrameIsNotReadBeforeItsLastByte) {
    FrameReader reader;
    const std::string bytes = encodeFrame(FrameKind::request, 9, "abc");
    reader.feed(std::string_view(bytes).substr(0, bytes.size() - 1));
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.fault(), FrameReader::Fault::none);
    reader.feed(std::string_view(bytes).substr(bytes.size() - 1));
    EXPECT_TRUE(reader.next());
}

// A peer that announces 16 MiB and sends a little must not make us hold
// 16 MiB; a buffer that did grow for a large frame is given back.
TEST(Frame, TheBufferHoldsWhatArrivedAndShrinksOnceTaken) {
    FrameReader reader;
    const std::string big = encodeFrame(FrameKind::request, 1, std::string(maxFramePayload, 'x'));
    reader.feed(std::string_view(big).substr(0, 4096));
    EXPECT_FALSE(reader.next());
    EXPECT_LE(reader.capacity(), 2 * 4096u);

    reader.feed(std::string_view(big).substr(4096));
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_LE(reader.capacity(), FrameReader::keptCapacity);

    // Small frames keep their small buffer between reads.
    reader.feed(encodeFrame(FrameKind::reply, 2, "abc"));
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_GT(reader.capacity(), 0u);
}

// A buffer that grew for a large frame, holding the start of the next
// one, is cut to that start as the large frame is taken: what the reader
// holds is what it needs whenever reading stops.
TEST(Frame, TakingALargeFrameCutsTheBufferToWhatFollowsIt) {
    FrameReader reader;
    std::string bytes = encodeFrame(FrameKind::request, 1, std::string(100 * 1024, 'x'));
    const std::string next = encodeFrame(FrameKind::request, 2, "next");
    bytes += next.substr(0, 10);
    reader.feed(bytes);
    ASSERT_TRUE(reader.next());
    EXPECT_LE(reader.capacity(), FrameReader::keptCapacity);
    EXPECT_EQ(reader.buffered(), 10u);
    reader.feed(next.substr(10));
    const std::optional<Frame> taken = reader.next();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->payload, "next");
}

// Reading straight into the reader, as a socket does: each read's room
// follows what the reads before it brought, never what a header announced,
// and the buffer is at most about twice the bytes it holds (a 16 MiB frame
// takes 16 MiB, not 32). `arrive` is how many bytes each read finds waiting.
TEST(Frame, ReadsIntoTheReaderGrowWithTheBytesThatArrived) {
    struct Case {
        const char* what;
        std::size_t arrive;
    };
    const Case cases[] = {
        {"a fast writer, every read filled", SIZE_MAX},
        {"a writer as fast as a socket buffer", 200 * 1024},
        {"a slow writer", 3000},
    };
    const std::string stream = encodeFrame(FrameKind::request, 1, std::string(maxFramePayload, 'x')) +
                               encodeFrame(FrameKind::reply, 2, "after");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameReader reader;
        std::vector<Frame> got;
        std::size_t sent = 0;
        std::size_t largest = 0;
        int reads = 0;
        while (sent < stream.size() && reads < 100000) {
            const std::size_t held = reader.buffered();
            const std::span<char> room = reader.prepare();
            ASSERT_GE(room.size(), 1u);
            ASSERT_LE(room.size(), FrameReader::maximumRead) << "one read takes a bounded turn";
            EXPECT_LE(reader.capacity(), std::max(FrameReader::keptCapacity, 2 * held + FrameReader::maximumRead))
                << "holding " << held;
            largest = std::max(largest, reader.capacity());
            const std::size_t count = std::min({room.size(), c.arrive, stream.size() - sent});
            std::memcpy(room.data(), stream.data() + sent, count);
            sent += count;
            reader.commit(count);
            ++reads;
            while (auto frame = reader.next()) {
                got.push_back(std::move(*frame));
            }
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].payload.size(), maxFramePayload);
        EXPECT_EQ(got[1], (Frame{FrameKind::reply, 2, "after"}));
        EXPECT_LE(largest, maxFrameLength + frameLengthBytes) << "a frame takes no more than itself";
        EXPECT_EQ(reader.buffered(), 0u);
        EXPECT_LE(reader.capacity(), FrameReader::keptCapacity);
    }
}

// A frame passed over once its header has come is dropped as it arrives,
// in a small room, however large; the frame behind it is read whole,
// whether it arrives in the same reads or after. One that has arrived
// whole goes at once, and what follows it stays.
TEST(Frame, AFramePassedOverIsDroppedAsItArrives) {
    const std::string passed = encodeFrame(FrameKind::request, 7, std::string(1024 * 1024, 'r'));
    const std::string stream = passed + encodeFrame(FrameKind::reply, 2, "after");
    for (const std::size_t arrive : {std::size_t{13}, std::size_t{1000}, std::size_t{3000}}) {
        SCOPED_TRACE(arrive);
        FrameReader reader;
        reader.feed(std::string_view(stream).substr(0, arrive));
        ASSERT_EQ(reader.arrivingHeader()->id, 7u);
        ASSERT_TRUE(reader.passOver());
        EXPECT_EQ(reader.passingOver(), passed.size() - arrive);
        EXPECT_TRUE(reader.midFrame());
        std::size_t sent = arrive;
        std::size_t largest = 0;
        std::vector<Frame> got;
        while (sent < stream.size()) {
            const std::span<char> room = reader.prepare();
            largest = std::max(largest, reader.capacity());
            const std::size_t count = std::min({room.size(), arrive, stream.size() - sent});
            std::memcpy(room.data(), stream.data() + sent, count);
            sent += count;
            reader.commit(count);
            while (auto frame = reader.next())
                got.push_back(std::move(*frame));
        }
        EXPECT_EQ(got, (std::vector<Frame>{Frame{FrameKind::reply, 2, "after"}}));
        EXPECT_LE(largest, FrameReader::keptCapacity);
        EXPECT_FALSE(reader.midFrame());
    }
    FrameReader reader;
    reader.feed(stream);
    ASSERT_TRUE(reader.passOver());
    EXPECT_EQ(reader.passingOver(), 0u);
    EXPECT_EQ(reader.next(), (Frame{FrameKind::reply, 2, "after"}));
    EXPECT_FALSE(reader.passOver()) << "nothing has begun";
}

// The header of a large frame, alone, buys it no room.
TEST(Frame, AnAnnouncedLengthAloneGrowsNothing) {
    FrameReader reader;
    reader.feed("\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"s);
    EXPECT_FALSE(reader.next());
    EXPECT_LE(reader.prepare().size(), FrameReader::keptCapacity);
    EXPECT_LE(reader.capacity(), FrameReader::keptCapacity);
    // A read may be held to less.
    EXPECT_EQ(reader.prepare(100).size(), 100u);
}

} // namespace
} // namespace tallowick
