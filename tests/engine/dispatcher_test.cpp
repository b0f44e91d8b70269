/*
 * Feeds hand-built client messages to the engine's dispatcher and checks the replies, the link
 * table and the controller reference counts. Controller calls land in fakes that record into one
 * global, g_ctl, which SetUp resets before it starts the engine. dispatch() runs the engine on the
 * test's own thread, and whatever it sends waits in the pipe, in order, until the test reads it. A
 * test therefore has to take each reply before it can look at the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol_server/engine/controller_ops.h"
#include "protocol_server/engine/cop.h"
#include "protocol_server/engine/engine_config.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/pdu.h"
#include "tests/engine/engine_harness.h"

namespace {

using namespace zv::test;

// A controller layer that counts references per controller.
struct FakeController {
  // Indexed by controller number. Two slots are enough, because the fakes refuse a number above 1
  // and treat 0xFF as both.
  int refs[2] = {0, 0};
  int filterRegistrations = 0;
  int filterRemovals = 0;
  uint32_t millivolts = 12800;
};
FakeController g_ctl;

// 0xFF takes a reference on both controllers, 0 or 1 on that one. A refused number leaves both
// counts alone, so a failed open can be told from one that leaked a reference.
bool fakeInit(PROT_CHANNEL* ch, uint8_t /*option*/) {
  uint8_t c = ch->link->controllerNumber;
  if (c == 0xFF) {
    ++g_ctl.refs[0];
    ++g_ctl.refs[1];
    return true;
  }
  if (c > 1) return false;
  ++g_ctl.refs[c];
  return true;
}
// Exact mirror of fakeInit. The counts are signed and not clamped, so a reference given back twice
// shows up as -1.
bool fakeDeinit(PROT_CHANNEL* ch) {
  uint8_t c = ch->link->controllerNumber;
  if (c == 0xFF) {
    --g_ctl.refs[0];
    --g_ctl.refs[1];
    return true;
  }
  if (c > 1) return false;
  --g_ctl.refs[c];
  return true;
}
// Same effect on the counts as fakeInit with 0xFF, but needs no channel.
bool fakeInitAll() {
  ++g_ctl.refs[0];
  ++g_ctl.refs[1];
  return true;
}
bool fakeRegister(PROT_CHANNEL*, uint8_t, uint8_t, const URID_ENTRY*, uint8_t, const URID_ENTRY*) {
  ++g_ctl.filterRegistrations;
  return true;
}
void fakeUnregister(PROT_CHANNEL*, uint8_t) { ++g_ctl.filterRemovals; }
uint32_t fakeVBatt() { return g_ctl.millivolts; }

const PDU_CONTROLLER_OPS kFake = [] {
  PDU_CONTROLLER_OPS ops{};
  ops.init = fakeInit;
  ops.deinit = fakeDeinit;
  ops.initAll = fakeInitAll;
  ops.registerFilters = fakeRegister;
  ops.unregisterFilters = fakeUnregister;
  ops.readVBatt = fakeVBatt;
  return ops;
}();

// Starts the engine afresh for each test, on the fake controllers and a fixed clock. The pipe is a
// member, so the client channel is connected before SetUp and stays so until TearDown has ended
// the engine.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_ctl outlives the fixture. Without this, the counts would start from whatever the test
    // before left behind.
    g_ctl = FakeController{};
    PDU_vSetControllerOps(&kFake);
    setFakeMicros(1000000);
    ASSERT_EQ(PDU_vInit(), 0);
    // Reads off whatever start-up wrote, so that the first ack() sees the reply to the test's own
    // first message.
    pipe.drain(true);
  }
  void TearDown() override {
    // Runs while the fake table is still installed, so that links left open can give back their
    // references.
    PDU_vExit();
    PDU_vSetControllerOps(nullptr);
    // ControlAnswers leaves this global at 1; it is put back by hand so that logging does not
    // carry over into later tests.
    LOG_ubLogSwitch = 0;
  }
  // A missing or wrongly shaped message is recorded as a failure but does not stop the test: the
  // caller gets Ack{}, whose code of 0 looks like success. Only the checks in here report the
  // problem then.
  Ack ack() {
    auto m = pipe.next();
    EXPECT_TRUE(m.has_value());
    auto a = m ? asAck(*m) : std::nullopt;
    EXPECT_TRUE(a.has_value());
    return a.value_or(Ack{});
  }
  // Returns the next body undecoded, for replies that asAck() rejects, such as the 12-byte control
  // answers.
  Bytes answer() {
    auto m = pipe.next();
    EXPECT_TRUE(m.has_value());
    return m.value_or(Bytes{});
  }
  ClientPipe pipe;
};

TEST_F(DispatcherTest, OpenAndCloseLinkWithResourceReservation) {
  dispatch(openLink(0));
  Ack a = ack();
  EXPECT_EQ(a.code, 0);
  // An open message has no hCop of its own, so the acknowledgement carries all ones there and in
  // the value.
  EXPECT_EQ(a.hCop, 0xFFFFFFFFu);
  EXPECT_EQ(a.value, 0xFFFFFFFFu);
  EXPECT_EQ(PDU_links[0].rub_Status, ONLINE);
  EXPECT_EQ(g_ctl.refs[0], 1);
  EXPECT_EQ(PDU_openLinkCount, 1);
  dispatch(openLink(0));  // already open: 0, nothing changes
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(g_ctl.refs[0], 1);
  dispatch(closeLink(0));
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(PDU_links[0].rub_Status, OFFLINE);
  EXPECT_EQ(g_ctl.refs[0], 0);
  dispatch(closeLink(0));  // closed: still 0, no reference given back twice
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(g_ctl.refs[0], 0);
  EXPECT_EQ(PDU_openLinkCount, 0);
}

TEST_F(DispatcherTest, ReservationRefusals) {
  dispatch(openLink(0, 1, 8, 9));  // CAN2 with the DoIP pins
  EXPECT_EQ(ack().code, 15);
  EXPECT_EQ(PDU_links[0].rub_Status, OFFLINE);
  dispatch(openLink(5, 7));  // no such controller
  EXPECT_EQ(ack().code, 15);
  dispatch(openLink(384, 0xFF));  // FF has no meaning there
  EXPECT_EQ(ack().code, 15);
  dispatch(openLink(6, 0xFF));  // both controllers
  EXPECT_EQ(ack().code, 0);
  // Both counts are exactly 1 only if the three refused opens before this one left no reference
  // behind.
  EXPECT_EQ(g_ctl.refs[0], 1);
  EXPECT_EQ(g_ctl.refs[1], 1);
  PDU_vSetControllerOps(nullptr);
  dispatch(openLink(7));  // no controller layer at all
  EXPECT_EQ(ack().code, 15);
  dispatch(openLink(385));  // reserves nothing
  EXPECT_EQ(ack().code, 0);
  // Link 6 is still open, so the table has to be back before TearDown lets the engine close it.
  PDU_vSetControllerOps(&kFake);
}

// One open takes three references: one on each controller and a second on controller 1, giving 1
// and 2. Closing the link brings controller 1 back to 1.
TEST_F(DispatcherTest, CanMonitorOpensBothControllersThenItsOwn) {
  dispatch(openLink(382, 1));
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(g_ctl.refs[0], 1);
  EXPECT_EQ(g_ctl.refs[1], 2);
  dispatch(closeLink(382));
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(g_ctl.refs[1], 1);
}

// Nothing runs the link here, so accepted ComPrimitives stay queued. Refusing the 31st must not
// disturb the ends of the queue: 1 stays at the head and 30 at the tail.
TEST_F(DispatcherTest, QueueHoldsThirtyAndRefusesTheNextWithItsHCop) {
  for (uint32_t h = 1; h <= 30; ++h) dispatch(cop(0, h, 1, 1));
  EXPECT_TRUE(pipe.drain().empty());
  EXPECT_EQ(PDU_links[0].queue.count, 30);
  dispatch(cop(0, 31, 1, 1));
  Ack a = ack();
  EXPECT_EQ(a.code, 30);
  EXPECT_EQ(a.hCop, 31u);
  EXPECT_EQ(PDU_links[0].queue.count, 30);
  EXPECT_EQ(queue_peek(&PDU_links[0].queue)->hCop, 1u);
  EXPECT_EQ(PDU_links[0].queue.tail->hCop, 30u);
}

// A send count of 0 takes the ComPrimitive to ReceiveList and is acknowledged with 201 on link 0.
// On link 322 the same request waits in the queue and gets no reply yet.
TEST_F(DispatcherTest, ReceiveOnlyComPrimitivesAreNotQueuedExceptOnRawCan) {
  dispatch(cop(0, 0x77, 0, -1));
  Ack a = ack();
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(a.hCop, 0x77u);
  EXPECT_EQ(PDU_links[0].queue.count, 0);
  ASSERT_NE(PDU_links[0].ReceiveList, nullptr);
  EXPECT_EQ(PDU_links[0].ReceiveList->numReceiveCycles, -1);
  dispatch(cop(322, 0x78, 0, -1));
  EXPECT_TRUE(pipe.drain().empty());
  EXPECT_EQ(PDU_links[322].queue.count, 1);
}

TEST_F(DispatcherTest, RepeatedComPrimitiveTakesACyclicSlotAndIsQueued) {
  dispatch(cop(1, 5, -1, 1));
  EXPECT_EQ(PDU_links[1].cyclicCount, 1);
  EXPECT_EQ(PDU_links[1].queue.count, 1);
  // The cyclic slot and the queue both hold the same message, hence two references.
  EXPECT_EQ(PDU_links[1].cyclic[0].msg->refCount, 2);
  EXPECT_EQ(PDU_links[1].cyclic[0].period, 100u);
}

// hCop 9 is queued twice with 10 in between. One cancel has to take out both copies and leave just
// 10; a second cancel finds nothing and answers 29 instead of 0.
TEST_F(DispatcherTest, CancelRemovesEveryCopy) {
  dispatch(cop(2, 9, 1, 1));
  dispatch(cop(2, 10, 1, 1));
  dispatch(cop(2, 9, 3, 1));
  dispatch(control(2, 0x81, 9));
  Bytes b = answer();
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[3], 0x81);
  EXPECT_EQ(u32(b, 4), 0u);
  EXPECT_EQ(PDU_links[2].queue.count, 1);
  EXPECT_EQ(PDU_links[2].cyclicCount, 0);
  dispatch(control(2, 0x81, 9));
  EXPECT_EQ(u32(answer(), 4), 29u);
}

TEST_F(DispatcherTest, UridTableMessages) {
  dispatch(uridTable(0, {uridEntry(1, 0x100, 4), uridEntry(2, 0x200, 4)}));
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(PDU_links[0].uridType1.count, 1);
  EXPECT_EQ(PDU_links[0].uridType2.count, 1);
  EXPECT_EQ(PDU_links[0].uridType1.entry[0].uniqueResponseId, 0x100u);
  // Same id again replaces it.
  dispatch(uridTable(0, {uridEntry(1, 0x100, 9), uridEntry(7, 0x300, 0)}));
  // Type 7 belongs to neither table, yet the message as a whole still succeeds.
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(PDU_links[0].uridType1.count, 1);
  EXPECT_EQ(PDU_links[0].uridType1.entry[0].value, 9u);
  Bytes bad = uridTable(0, {uridEntry(1, 1, 1)});
  // Body and length field agree on 40 bytes, but 40 is not a multiple of the 36-byte entry. That
  // is answered with 3, not with the 302 of a truncated body.
  bad.resize(8 + 40);
  bad[4] = 0, bad[5] = 0, bad[6] = 0, bad[7] = 40;
  dispatch(bad);
  EXPECT_EQ(ack().code, 3);
  dispatch(uridTable(200, {uridEntry(1, 1, 1)}));
  EXPECT_EQ(ack().code, 360);
  Bytes nonzero = uridTable(0, {uridEntry(1, 5, 1)});
  // uridTable() writes 0 at this position; with a 1 there the message is dropped without any
  // reply.
  nonzero[3] = 1;
  dispatch(nonzero);
  EXPECT_TRUE(pipe.drain().empty());
}

// The ids all differ, so none of the 70 entries replaces another. Six find no room, and the
// message is still acknowledged with 0.
TEST_F(DispatcherTest, UridTableHoldsSixtyFourEntries) {
  std::vector<Bytes> entries;
  for (uint32_t i = 0; i < 70; ++i) entries.push_back(uridEntry(1, 0x1000 + i, 0));
  dispatch(uridTable(330, entries));
  EXPECT_EQ(ack().code, 0);
  EXPECT_EQ(PDU_links[330].uridType1.count, 64);
}

TEST_F(DispatcherTest, RemoveAndClearUridEntries) {
  dispatch(uridTable(0, {uridEntry(1, 0x11, 0), uridEntry(1, 0x12, 0), uridEntry(2, 0x21, 0)}));
  ack();
  dispatch(control(0, 0x0B, 0x11));
  EXPECT_EQ(u32(answer(), 4), 0u);
  EXPECT_EQ(PDU_links[0].uridType1.count, 1);
  // The entry behind the removed one has moved up, so the table has no gap.
  EXPECT_EQ(PDU_links[0].uridType1.entry[0].uniqueResponseId, 0x12u);
  dispatch(control(0, 0x0B, 0x99));  // absent: still answers 0
  EXPECT_EQ(u32(answer(), 4), 0u);
  dispatch(control(0, 0x0C));
  EXPECT_EQ(u32(answer(), 4), 0u);
  EXPECT_EQ(PDU_links[0].uridType1.count, 0);
  EXPECT_EQ(PDU_links[0].uridType2.count, 0);
}

struct ControlCase {
  uint16_t link;
  uint8_t sub;
  uint32_t value;
  uint32_t extra;
};

TEST_F(DispatcherTest, ControlAnswers) {
  const ControlCase cases[] = {
      // The Vector build answers a constant voltage.
      {0xFFFF, 5, kEngineHasKLine ? 12800u : 13000u, 0},         {0xFFFF, 6, 1, 0},  {0xFFFF, 7, 0, 0},
      {0xFFFF, 0x0E, 0x1F41, 0},     {320, 0x0F, 0, 0},  {3, 0x0F, 1, 0},
      {0xFFFF, 0x10, 1, 0},          {0xFFFF, 0x80, 0x0D000000, 0x2F0B1100},
      {0xFFFF, 0x82, 0, 0},          {0xFFFF, 0x85, 0, 0},
  };
  for (const ControlCase& c : cases) {
    // Sub 0x82 sends 5 so that the PDU_ulIgnition check after the loop can tell its parameter from
    // the 1 sent by the others.
    dispatch(control(c.link, c.sub, c.sub == 0x82 ? 5 : 1));
    Bytes b = answer();
    ASSERT_EQ(b.size(), 12u) << int(c.sub);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(u16(b, 1), c.link);
    EXPECT_EQ(b[3], c.sub);
    EXPECT_EQ(u32(b, 4), c.value) << int(c.sub);
    EXPECT_EQ(u32(b, 8), c.extra) << int(c.sub);
  }
  EXPECT_EQ(PDU_ulIgnition, 5u);
  EXPECT_EQ(LOG_ubLogSwitch, 1);
}

// Silence is the expected outcome for every message here, so one look at the pipe at the end
// covers them all.
TEST_F(DispatcherTest, IgnoredControlsAndBadLinksGetNoAnswer) {
  for (uint8_t sub : {0, 4, 8, 9, 10, 0x0D, 0x11, 0x7F, 0x84, 0x86, 0xFF}) {
    dispatch(control(0, sub));
  }
  dispatch(control(0xFFFF, 0x0B, 1));  // concerns a link
  dispatch(control(447, 5));
  dispatch(openLink(447));
  dispatch(cop(0xFFFF, 1, 1, 1));
  Bytes t12{12, 0, 0};
  dispatch(t12);
  Bytes unknown{99, 0, 1, 2};
  dispatch(unknown);
  EXPECT_TRUE(pipe.drain().empty());
}

TEST_F(DispatcherTest, MalformedMessagesAreRefusedWith302) {
  struct Case {
    Bytes body;
    uint32_t hCop;
  };
  Bytes shortCop = cop(0, 0x42, 1, 1);
  // The fixed part built by cop() is 30 bytes long; this cuts off its last byte, the count of
  // expected responses.
  shortCop.resize(29);
  Bytes overlongData = cop(0, 0x43, 1, 1);
  overlongData[24] = 0xFF;  // D beyond the body
  Bytes hugeD = cop(0, 0x44, 1, 1);
  // As a signed number this length is -1, and added to an offset in 32 bits it wraps, so it can
  // slip past a bounds check that the 255 above would fail.
  hugeD[21] = hugeD[22] = hugeD[23] = hugeD[24] = 0xFF;
  Bytes expected = cop(0, 0x45, 1, 1);
  expected[29] = 1;  // one expected response that is not there
  // -1 is a valid send count, as the cyclic test shows, but this lowest 32-bit value is not.
  Bytes badCycles = cop(0, 0x46, static_cast<int32_t>(0x80000000u), 1);
  Bytes param{5, 0, 0, 0, 0, 0, 0x47, 0, 0, 0, 0, 9, 1};  // declares 9 data bytes
  Bytes shortOpen = openLink(0);
  // openLink() builds 15 bytes, so just the last one is missing.
  shortOpen.resize(14);
  Bytes shortUrid = uridTable(0, {uridEntry(1, 1, 1)});
  // Leaves the 8-byte head and 22 bytes of the entry, while the length field still says 36.
  shortUrid.resize(30);
  const Case cases[] = {
      {shortCop, 0x42},   {overlongData, 0x43}, {hugeD, 0x44},
      {expected, 0x45},   {badCycles, 0x46},    {param, 0x47},
      {shortOpen, 0xFFFFFFFF}, {Bytes{1, 0}, 0}, {Bytes{6, 0, 0}, 0xFFFFFFFF},
      {Bytes{6, 0, 1, 0x81, 0}, 0xFFFFFFFF}, {shortUrid, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    dispatch(c.body);
    // Too short to hold a whole link number, so no acknowledgement is expected and the hCop of
    // this case is not compared.
    if (c.body.size() < 3) {
      EXPECT_TRUE(pipe.drain().empty());
      continue;
    }
    Ack a = ack();
    EXPECT_EQ(a.code, 302);
    EXPECT_EQ(a.hCop, c.hCop);
  }
  // A refused message must have no partial effect: nothing queued, and the short open left the
  // link closed.
  EXPECT_EQ(PDU_links[0].queue.count, 0);
  EXPECT_EQ(PDU_links[0].rub_Status, OFFLINE);
}

TEST_F(DispatcherTest, ExitClosesOpenLinksAndReleasesEverything) {
  dispatch(openLink(0));
  dispatch(openLink(330));
  pipe.drain();
  for (uint32_t h = 1; h <= 3; ++h) dispatch(cop(0, h, 2, 1));
  dispatch(cop(0, 9, 0, 1));
  PDU_vExit();
  EXPECT_EQ(g_ctl.refs[0], 0);
  EXPECT_EQ(PDU_openLinkCount, 0);
  ASSERT_EQ(PDU_vInit(), 0);  // TearDown ends it again
}

}  // namespace
