// The UDS-over-ISO-TP ECU model against a scripted tester on the bus.
#include "sim/vbus/isotp_ecu.h"
#include "tests/sim_j2534/bus_test_support.h"

namespace zv::sim::test {
namespace {

// Takes ints so that tests can mix hex literals and plain numbers; each value is cut to its low
// byte.
Bytes bytesOf(std::initializer_list<int> list)
{
    Bytes out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Consecutive values make a byte's position readable from its content: counting(24, 0x30) runs
// from 30 to 47 hex. Past FF the values wrap to 00.
Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// The base setup that the tests modify. Its first answer fits a single frame; the second has 3 +
// 24 = 27 bytes and must be segmented on classic CAN. The order of the entries matters, because
// the fault tests change entry 1 by index.
UdsEcuConfig engine()
{
    UdsEcuConfig c;
    c.requestId = {0x7E0, false};
    c.responseId = {0x7E8, false};
    // After the request bytes come a flag that lets longer requests match by their beginning, the
    // answers with their delays in milliseconds, the number of times the entry may be used (-1 for
    // no limit), and optional faults for this entry alone.
    c.table.push_back(UdsEntry{bytesOf({0x3E, 0x00}), false, {{bytesOf({0x7E, 0x00}), 0}}, -1, std::nullopt});
    Bytes longAnswer = bytesOf({0x62, 0xF1, 0x90});
    const Bytes vin = counting(24, 0x30);
    longAnswer.insert(longAnswer.end(), vin.begin(), vin.end());
    c.table.push_back(UdsEntry{bytesOf({0x22, 0xF1, 0x90}), false, {{longAnswer, 0}}, -1, std::nullopt});
    return c;
}

// Each test creates its ECU as a local object on the shared bus, so the ECU is gone before the
// fixture is torn down.
class EcuTest : public ::testing::Test {
protected:
    void run(uint64_t untilUs) { bus.runUntil(untilUs); }

    // Sends a request as single frame at `t` and plays the bus to `untilUs`.
    void request(const Bytes& pdu, uint64_t t, uint64_t untilUs, uint32_t id = 0x7E0)
    {
        // The bytes go out unchanged, so the caller supplies the protocol byte too: in 02 3E 00
        // the 02 is the length. The same call therefore serves for first frames and flow controls.
        tester.send(id, pdu, t);
        run(untilUs);
    }

    // Declared before the tester, so the bus is built first and destroyed last; the tester's
    // destructor still needs it to detach.
    VirtualBus bus{500000, BusTiming::Timed};
    TesterNode tester{bus};
};

TEST_F(EcuTest, AnswersSingleFrameRequestsFromItsTable)
{
    IsoTpEcu ecu(bus, engine());
    request(bytesOf({0x02, 0x3E, 0x00}), 0, 10000);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].frame.id, 0x7E8u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x02, 0x7E, 0x00}));

    request(bytesOf({0x02, 0x11, 0x01}), 20000, 30000);  // unknown: serviceNotSupported
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    // The first 11 repeats the requested service, the second is the negative response code.
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x03, 0x7F, 0x11, 0x11}));
    // Requests without a table entry are recorded as well.
    EXPECT_EQ(ecu.requestsSeen().size(), 2u);
}

TEST_F(EcuTest, PadsFramesWhenConfigured)
{
    UdsEcuConfig c = engine();
    c.padding = 0xAA;
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x02, 0x3E, 0x00}), 0, 10000);
    const auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    // The length stays 02; the five filler bytes only bring the frame to 8.
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x02, 0x7E, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// CAN FD frames come in fixed sizes, so lengths are rounded up to the next one. The 27-byte answer
// needs 2 header bytes, 29 in total, and goes out as 32. The filler is CC although no padding was
// configured.
TEST_F(EcuTest, CanFdEcuSendsEscapeSingleFramesAndLongFrames)
{
    UdsEcuConfig c = engine();
    c.canFd = true;
    c.table.push_back(UdsEntry{bytesOf({0x22, 0x01, 0x00}), false, {{counting(100), 0}}, -1, std::nullopt});
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x03, 0x22, 0xF1, 0x90}), 0, 5000);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].frame.fd);
    EXPECT_TRUE(heard[0].frame.brs);
    // 27 bytes: escape single frame 00 1B, padded to 32 with CC.
    const Bytes sf = payloadOf(heard[0]);
    ASSERT_EQ(sf.size(), 32u);
    EXPECT_EQ(Bytes(sf.begin(), sf.begin() + 5), bytesOf({0x00, 0x1B, 0x62, 0xF1, 0x90}));
    EXPECT_EQ(sf.back(), 0xCC);

    request(bytesOf({0x03, 0x22, 0x01, 0x00}), 10000, 15000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    // The 100-byte answer exceeds one frame. 10 64 announces 0x064 = 100 bytes, and 64 - 2 = 62 of
    // them travel in this first frame.
    const Bytes ff = payloadOf(heard[0]);
    ASSERT_EQ(ff.size(), 64u);
    EXPECT_EQ(Bytes(ff.begin(), ff.begin() + 3), bytesOf({0x10, 0x64, 0x00}));
    tester.send(0x7E0, bytesOf({0x30, 0x00, 0x00}), 16000);
    run(30000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);  // the other 38 bytes in one consecutive frame, padded to 48
    EXPECT_EQ(payloadOf(heard[0]).size(), 48u);
    EXPECT_EQ(payloadOf(heard[0])[0], 0x21);
    // Since the answer counts up from 0, the value 62 proves that the data continues exactly after
    // the first frame. One header byte and 38 data bytes make 39, rounded up to 48.
    EXPECT_EQ(payloadOf(heard[0])[1], 62);
}

// The 27-byte answer splits into 6 bytes in the first frame and three consecutive frames of 7. The
// tester releases them in two steps, first with a block size of one and then without a limit.
TEST_F(EcuTest, SegmentsLongAnswersFollowingTheTestersFlowControl)
{
    IsoTpEcu ecu(bus, engine());
    request(bytesOf({0x03, 0x22, 0xF1, 0x90}), 0, 5000);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x10, 0x1B, 0x62, 0xF1, 0x90, 0x30, 0x31, 0x32}));
    // 900 ms of silence does not end the transfer yet; the flow control sent next is still
    // accepted.
    run(900000);
    EXPECT_TRUE(tester.take().empty());  // waits for the flow control

    tester.send(0x7E0, bytesOf({0x30, 0x01, 0x05}), 900000);  // BS 1, STmin 5 ms
    run(910000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);  // one block of one frame, then a new flow control is due
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x21, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39}));

    // Block size 0 asks for everything that is left without another flow control. The sequence
    // numbers run on across the block border, so the next frame is 22, not 21.
    tester.send(0x7E0, bytesOf({0x30, 0x00, 0x05}), 910000);
    run(1000000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x22, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40}));
    EXPECT_EQ(payloadOf(heard[1]), bytesOf({0x23, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}));
    EXPECT_GE(heard[1].timeUs - heard[0].timeUs, 5000u);  // STmin between the frames
}

// The wait for a flow control is limited: one arriving two seconds after the request finds no
// transfer left to continue.
TEST_F(EcuTest, GivesUpWithoutFlowControlAfterNBs)
{
    IsoTpEcu ecu(bus, engine());
    request(bytesOf({0x03, 0x22, 0xF1, 0x90}), 0, 2000000);
    // Discards the first frame, so that the final check sees later traffic alone.
    tester.take();
    tester.send(0x7E0, bytesOf({0x30, 0x00, 0x00}), 2000000);  // too late
    run(3000000);
    EXPECT_TRUE(tester.take().empty());
}

// Here the tester is the segmenting side. The ECU's flow control asks for blocks of 2 frames with
// 10 ms spacing, and a WAIT frame (31) precedes each clear-to-send (30 02 0A) by at least 5 ms.
TEST_F(EcuTest, ReceivesSegmentedRequestsWithItsFlowControlAndWaitFrames)
{
    UdsEcuConfig c = engine();
    c.blockSize = 2;
    c.stMin = 10;
    c.faults.waitFrames = 1;
    c.faults.waitIntervalMs = 5;
    Bytes write = bytesOf({0x2E, 0xF1, 0x90});
    const Bytes data = counting(20);
    write.insert(write.end(), data.begin(), data.end());
    // The entry holds the complete 23-byte request without prefix matching, so the positive answer
    // also proves that reassembly was exact.
    c.table.push_back(UdsEntry{write, false, {{bytesOf({0x6E, 0xF1, 0x90}), 0}}, -1, std::nullopt});
    IsoTpEcu ecu(bus, c);

    // 23 is the total length. Six bytes fit beside the two header bytes, which leaves 17 for
    // frames of 7, 7 and 3.
    Bytes ff = bytesOf({0x10, 23});
    ff.insert(ff.end(), write.begin(), write.begin() + 6);
    request(ff, 0, 100000);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x31, 0x00, 0x00}));
    EXPECT_EQ(payloadOf(heard[1]), bytesOf({0x30, 0x02, 0x0A}));
    EXPECT_GE(heard[1].timeUs - heard[0].timeUs, 5000u);

    // Builds the consecutive frame with sequence number sn from offset from. The offsets 6, 13 and
    // 20 used below follow from 6 bytes in the first frame and 7 in each full one; the minimum
    // trims the last frame to 3 bytes.
    auto cf = [&](uint8_t sn, size_t from) {
        Bytes f{static_cast<uint8_t>(0x20 | sn)};
        for (size_t i = from; i < std::min(from + 7, write.size()); ++i) f.push_back(write[i]);
        return f;
    };
    tester.send(0x7E0, cf(1, 6), 100000);
    tester.send(0x7E0, cf(2, 13), 110000);
    run(200000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 2u);  // the next block's flow control, again after a WAIT
    EXPECT_EQ(payloadOf(heard[1]), bytesOf({0x30, 0x02, 0x0A}));
    tester.send(0x7E0, cf(3, 20), 200000);
    run(300000);
    heard = tester.take();
    // The last frame completes the request, so the answer follows directly and no further flow
    // control is due.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x03, 0x6E, 0xF1, 0x90}));
    EXPECT_EQ(ecu.requestsSeen().back(), write);
}

// The first frame announces 10 bytes and carries 6; the next brings exactly the 4 missing ones.
// With the length complete, the wrong sequence number alone accounts for the dropped request.
TEST_F(EcuTest, WrongSequenceNumberFromTheTesterEndsTheReception)
{
    UdsEcuConfig c = engine();
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x10, 0x0A, 0x2E, 0xF1, 0x90, 1, 2, 3}), 0, 10000);
    tester.take();
    request(bytesOf({0x22, 4, 5, 6, 7}), 10000, 20000);  // SN 2 instead of 1
    EXPECT_TRUE(tester.take().empty());
    EXPECT_TRUE(ecu.requestsSeen().empty());
}

TEST_F(EcuTest, OverlongFirstFrameGetsOverflowAndMalformedFramesAreIgnored)
{
    IsoTpEcu ecu(bus, engine());
    // 1F FF is the largest length the 12-bit field can express, and it still gets clear-to-send.
    request(bytesOf({0x1F, 0xFF, 1, 2, 3, 4, 5, 6}), 0, 10000);  // 4095 > 4095? no: equal is allowed
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x30, 0x00, 0x00}));

    // A zero 12-bit length means that a 32-bit length follows. The flow status changes from 30 to
    // 32, overflow, although the earlier reception was left unfinished.
    request(bytesOf({0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 1, 2}), 20000, 30000);  // escape form, 65536 bytes
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x32, 0x00, 0x00}));

    // In order: a first frame without its length byte, one whose 5 bytes belong in a single frame,
    // a single frame claiming 5 bytes but holding 1, a single frame of length zero, and an empty
    // frame. None gets a reply.
    for (const Bytes& junk : {bytesOf({0x10}), bytesOf({0x10, 0x05, 1, 2, 3, 4, 5, 6}), bytesOf({0x05, 0x3E}),
                              bytesOf({0x00}), bytesOf({})}) {
        request(junk, 40000, 50000);
    }
    EXPECT_TRUE(tester.take().empty());
}

// Each delay counts from the previous answer, not from the request: the gaps are 40 and 60 ms,
// where counting from the request would make the second gap 20 ms. The entry matches by its
// beginning, so the extra bytes FF 00 do not matter.
TEST_F(EcuTest, ResponsePendingThenAnswerAfterTheDelay)
{
    UdsEcuConfig c = engine();
    c.table.insert(c.table.begin(),
                   UdsEntry{bytesOf({0x31, 0x01}), true,
                            {{bytesOf({0x7F, 0x31, 0x78}), 0}, {bytesOf({0x7F, 0x31, 0x78}), 40}, {bytesOf({0x71, 0x01}), 60}},
                            -1, std::nullopt});
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x04, 0x31, 0x01, 0xFF, 0x00}), 0, 1000000);
    const auto heard = tester.take();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x03, 0x7F, 0x31, 0x78}));
    EXPECT_EQ(payloadOf(heard[2]), bytesOf({0x02, 0x71, 0x01}));
    EXPECT_NEAR(static_cast<double>(heard[1].timeUs - heard[0].timeUs), 40000.0, 300.0);
    EXPECT_NEAR(static_cast<double>(heard[2].timeUs - heard[1].timeUs), 60000.0, 300.0);
}

TEST_F(EcuTest, LimitedEntriesGiveBusyRepeatThenThePositiveAnswer)
{
    UdsEcuConfig c = engine();
    // Placed in front because the base table already answers 3E 00. After two uses the entry is
    // spent, and the third request falls through to the normal one.
    c.table.insert(c.table.begin(), UdsEntry{bytesOf({0x3E, 0x00}), false, {{bytesOf({0x7F, 0x3E, 0x21}), 0}}, 2, std::nullopt});
    IsoTpEcu ecu(bus, c);
    std::vector<Bytes> answers;
    for (int i = 0; i < 3; ++i) {
        request(bytesOf({0x02, 0x3E, 0x00}), 10000u * i, 10000u * (i + 1));
        for (const Heard& h : tester.take()) answers.push_back(payloadOf(h));
    }
    EXPECT_EQ(answers, (std::vector<Bytes>{bytesOf({0x03, 0x7F, 0x3E, 0x21}), bytesOf({0x03, 0x7F, 0x3E, 0x21}),
                                           bytesOf({0x02, 0x7E, 0x00})}));
}

TEST_F(EcuTest, RequestWithoutAnswersLeavesAPendingAnswerAlone)
{
    UdsEcuConfig c = engine();
    // An entry without answers still counts as a match, so the request is met with silence instead
    // of a negative response.
    c.table.push_back(UdsEntry{bytesOf({0x3E, 0x80}), false, {}, -1, std::nullopt});
    c.table.push_back(UdsEntry{bytesOf({0x31, 0x01}), false,
                               {{bytesOf({0x7F, 0x31, 0x78}), 0}, {bytesOf({0x71, 0x01}), 100}}, -1, std::nullopt});
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x02, 0x31, 0x01}), 0, 50000);
    // Arrives at 50 ms, while the final answer to the first request is waiting for its 100 ms
    // delay. That answer must survive the new request.
    request(bytesOf({0x02, 0x3E, 0x80}), 50000, 300000);
    const auto heard = tester.take();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(payloadOf(heard[1]), bytesOf({0x02, 0x71, 0x01}));
}

// Two ECUs share the functional id 7DF next to their own request ids. A known request is answered
// by both; an unknown service, which gets 7F 11 11 when sent to an ECU's own id, is met with
// silence so that the bus is not flooded with refusals.
TEST_F(EcuTest, FunctionalRequestsReachEveryEcuAndUnknownOnesStaySilent)
{
    UdsEcuConfig a = engine();
    a.functionalId = CanId{0x7DF, false};
    UdsEcuConfig b = engine();
    b.requestId = {0x7E1, false};
    b.responseId = {0x7E9, false};
    b.functionalId = CanId{0x7DF, false};
    IsoTpEcu first(bus, a);
    IsoTpEcu second(bus, b);
    request(bytesOf({0x02, 0x3E, 0x00}), 0, 10000, 0x7DF);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].frame.id, 0x7E8u);
    EXPECT_EQ(heard[1].frame.id, 0x7E9u);
    request(bytesOf({0x02, 0x11, 0x01}), 10000, 20000, 0x7DF);
    EXPECT_TRUE(tester.take().empty());
    request(bytesOf({0x10, 0x0A, 1, 2, 3, 4, 5, 6}), 20000, 30000, 0x7DF);  // functional first frames are ignored
    EXPECT_TRUE(tester.take().empty());
}

TEST_F(EcuTest, TwentyNineBitIdentifiers)
{
    UdsEcuConfig c = engine();
    c.requestId = {0x18DA10F1, true};
    c.responseId = {0x18DAF110, true};
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x02, 0x3E, 0x00}), 0, 10000, 0x7E0);  // the 11-bit id is not the ECU's
    EXPECT_TRUE(tester.take().empty());
    // Sent directly, because the request helper always uses 11-bit identifiers.
    tester.send(0x18DA10F1, bytesOf({0x02, 0x3E, 0x00}), 10000, true);
    run(20000);
    const auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].frame.extended);
    EXPECT_EQ(heard[0].frame.id, 0x18DAF110u);
}

// The address byte takes the first place in every frame, so each kind of frame holds one data byte
// less than with normal addressing. The request must carry the ECU's address 10, and replies carry
// F1.
TEST_F(EcuTest, ExtendedAddressingCarriesTheAddressByteInEveryFrame)
{
    UdsEcuConfig c = engine();
    c.requestAddress = 0x10;
    c.responseAddress = 0xF1;
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x20, 0x02, 0x3E, 0x00}), 0, 10000);  // another node's address
    EXPECT_TRUE(tester.take().empty());
    request(bytesOf({0x10, 0x02, 0x3E, 0x00}), 10000, 20000);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0xF1, 0x02, 0x7E, 0x00}));

    request(bytesOf({0x10, 0x03, 0x22, 0xF1, 0x90}), 20000, 30000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0xF1, 0x10, 0x1B, 0x62, 0xF1, 0x90, 0x30, 0x31}));
    request(bytesOf({0x10, 0x30, 0x00, 0x00}), 30000, 100000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 4u);  // 27 bytes: 5 in the first frame, then 6 per frame
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0xF1, 0x21, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
    // 5 bytes in the first frame and three times 6 make 23, which leaves 4 for the last frame.
    EXPECT_EQ(payloadOf(heard[3]), bytesOf({0xF1, 0x24, 0x44, 0x45, 0x46, 0x47}));

    // A segmented request: the first frame fills its 8 bytes with the address.
    request(bytesOf({0x10, 0x10, 0x08, 0x2E, 0xF1, 0x90, 1, 2}), 100000, 110000);
    // Length 8 calls for a first frame, since beside address and length a single frame has room
    // for 6 bytes.
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0xF1, 0x30, 0x00, 0x00}));
}

// One fault setting with its expected frame count, the first frame included. The name labels the
// test and also selects the extra checks in its body, so renaming a case silently drops them.
struct FaultCase {
    const char* name;
    EcuFaults faults;
    size_t framesHeard;  // for the 22 F1 90 answer after one CTS flow control
};

class EcuFaultTest : public EcuTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EcuFaultTest, AnswerTransferMisbehavesAsConfigured)
{
    UdsEcuConfig c = engine();
    // Set on the entry for 22 F1 90 alone; the ECU-wide faults keep their defaults.
    c.table[1].faults = GetParam().faults;
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x03, 0x22, 0xF1, 0x90}), 0, 5000);
    tester.send(0x7E0, bytesOf({0x30, 0x00, 0x00}), 5000);
    run(500000);
    const auto heard = tester.take();
    // Stops the test on a wrong count, because the checks below index into the frames. Index 0 is
    // the first frame, so index 2 is normally the second consecutive frame.
    ASSERT_EQ(heard.size(), GetParam().framesHeard);
    if (std::string(GetParam().name) == "wrong_sequence") {
        EXPECT_EQ(heard[2].frame.data[0], 0x23);  // the second CF carries SN 3
        EXPECT_EQ(heard[3].frame.data[0], 0x23);
    }
    if (std::string(GetParam().name) == "lose_frame") {
        EXPECT_EQ(heard[1].frame.data[0], 0x21);
        // The lost frame still uses up its sequence number: 21 is followed by 23, and 3 of the 4
        // frames are heard.
        EXPECT_EQ(heard[2].frame.data[0], 0x23);
    }
    if (std::string(GetParam().name) == "cf_delay") {
        EXPECT_GE(heard[2].timeUs - heard[1].timeUs, 30000u);
    }
}

// Starts from the defaults and lets the callback change a field, so that a case can be written as
// one expression. A plain function pointer suffices because the lambdas capture nothing.
EcuFaults faults(void (*set)(EcuFaults&))
{
    EcuFaults f;
    set(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EcuFaultTest,
    ::testing::Values(FaultCase{"none", EcuFaults{}, 4},
                      FaultCase{"lose_frame", faults([](EcuFaults& f) { f.loseFrame = 2; }), 3},
                      FaultCase{"wrong_sequence", faults([](EcuFaults& f) { f.wrongSequence = 2; }), 4},
                      FaultCase{"cf_delay", faults([](EcuFaults& f) { f.cfDelayMs = 30; }), 4}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(EcuTest, NoFlowControlAndOverflowFaultsOnRequests)
{
    UdsEcuConfig c = engine();
    c.faults.noFlowControl = true;
    {
        // The inner scope removes this ECU before the next one attaches, so two ECUs never listen
        // on 7E0 together.
        IsoTpEcu ecu(bus, c);
        request(bytesOf({0x10, 0x0A, 0x2E, 0xF1, 0x90, 1, 2, 3}), 0, 100000);
        EXPECT_TRUE(tester.take().empty());
    }
    c.faults.noFlowControl = false;
    c.faults.flowOverflow = true;
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x10, 0x0A, 0x2E, 0xF1, 0x90, 1, 2, 3}), 200000, 300000);
    const auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    // The overflow comes from the fault setting: the same 10-byte announcement is accepted
    // elsewhere.
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x32, 0x00, 0x00}));
}

// The first frame already carries the first six request bytes, enough to find an entry such as 2E
// FA 06 before the request is complete. That entry's faults then shape the flow control. None of
// these requests is ever finished with consecutive frames.
TEST_F(EcuTest, AnEntrysFlowControlFaultsApplyToTheRequestsItsFirstFrameNames)
{
    UdsEcuConfig c = engine();
    EcuFaults silent;
    silent.noFlowControl = true;
    EcuFaults late;
    late.flowDelayMs = 40;
    EcuFaults waits;
    waits.waitFrames = 2;
    c.table.push_back(UdsEntry{bytesOf({0x2E, 0xFA, 0x06}), true, {{bytesOf({0x6E, 0xFA, 0x06}), 0}}, -1, silent});
    c.table.push_back(UdsEntry{bytesOf({0x2E, 0xFA, 0x04}), true, {{bytesOf({0x6E, 0xFA, 0x04}), 0}}, -1, late});
    c.table.push_back(UdsEntry{bytesOf({0x2E, 0xFA, 0x05}), true, {{bytesOf({0x6E, 0xFA, 0x05}), 0}}, -1, waits});
    IsoTpEcu ecu(bus, c);
    // No flow control for 2E FA 06 ...
    request(bytesOf({0x10, 0x0A, 0x2E, 0xFA, 0x06, 1, 2, 3}), 0, 100000);
    EXPECT_TRUE(tester.take().empty());
    // ... one 40 ms late for 2E FA 04 ...
    request(bytesOf({0x10, 0x0A, 0x2E, 0xFA, 0x04, 1, 2, 3}), 2000000, 2100000);
    auto heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x30, 0x00, 0x00}));
    // The first frame is sent at 2000000 us, so 40 ms later is 2040000.
    EXPECT_GE(heard[0].timeUs, 2040000u);
    // ... two WAIT frames before it for 2E FA 05 ...
    request(bytesOf({0x10, 0x0A, 0x2E, 0xFA, 0x05, 1, 2, 3}), 4000000, 4100000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(payloadOf(heard[0]), bytesOf({0x31, 0x00, 0x00}));
    EXPECT_EQ(payloadOf(heard[2]), bytesOf({0x30, 0x00, 0x00}));
    // ... and at once for a request without faults of its own.
    request(bytesOf({0x10, 0x0A, 0x2E, 0xF1, 0x90, 1, 2, 3}), 6000000, 6100000);
    heard = tester.take();
    ASSERT_EQ(heard.size(), 1u);
    // An 8-byte frame takes roughly a quarter of a millisecond at 500 kbit/s, so 1 ms covers both
    // frames but no configured delay.
    EXPECT_LT(heard[0].timeUs, 6001000u);
}

TEST_F(EcuTest, HidesTheEchoOfRequestsAsOftenAsConfigured)
{
    UdsEcuConfig c = engine();
    // A count, not a switch: it is used up by the first request.
    c.faults.noEcho = 1;
    IsoTpEcu ecu(bus, c);
    request(bytesOf({0x02, 0x3E, 0x00}), 0, 10000);
    request(bytesOf({0x02, 0x3E, 0x00}), 10000, 20000);
    EXPECT_EQ(tester.sent.size(), 1u);        // the first echo was hidden
    EXPECT_EQ(tester.take().size(), 2u);      // both requests were answered
}

// Values up to 7F are milliseconds, and F1 to F9 are steps of 100 us. Reserved values such as 80
// and FA are treated as the longest time, 127 ms.
TEST(StMin, ConvertsTheFlowControlByte)
{
    EXPECT_EQ(stMinToUs(0), 0u);
    EXPECT_EQ(stMinToUs(0x7F), 127000u);
    EXPECT_EQ(stMinToUs(0xF1), 100u);
    EXPECT_EQ(stMinToUs(0xF9), 900u);
    EXPECT_EQ(stMinToUs(0x80), 127000u);
    EXPECT_EQ(stMinToUs(0xFA), 127000u);
}

}  // namespace
}  // namespace zv::sim::test
