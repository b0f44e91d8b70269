/*
 * Builds the binary messages for the client and writes them to the client channel. Results start
 * from a channel's rub_SendMsg state: the dispatcher picks a builder, the protocol layer supplies
 * the result fields, and after sending the state returns to SEND_NONE. A builder that cannot get
 * its data or memory leaves the state alone, so the same message is still pending at the next
 * call. Messages of variable length use a heap body that is freed after sending, those of fixed
 * length a stack buffer.
 */
#include "protocol_server/engine/server_msg.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "protocol_server/engine/comparam.h"
#include "protocol_server/engine/i2s.h"
#include "protocol_server/engine/log.h"
#include "protocol_server/engine/wire.h"

namespace {

// Stays null until a bus monitor installs its source; until then PDU_PutMonData_COP sends nothing
// and leaves the channel unchanged.
PDU_MONITOR_DATA g_monitorData = nullptr;

// The fixed part of a result: the last header field is the 4-byte length at offset 31, so the data
// starts at 35.
constexpr uint32_t kResultHeader = 35;

// Link numbers outside the table give the placeholder handle instead of reading past the array, so
// messages can still be built for them.
uint32_t runningHCop(uint16_t link) {
  return link < PDU_LINK_COUNT ? PDU_links[link].hCop : PDU_HCOP_NONE;
}

uint32_t requestTimeStamp(uint16_t link) {
  return link < PDU_LINK_COUNT ? PDU_links[link].requestTimeStamp : PDU_VALUE_NONE;
}

// A heap body of `size` bytes for one message; nullptr when memory runs out.
uint8_t* newBody(uint32_t size) { return new (std::nothrow) uint8_t[size]; }

// Takes ownership of `body`: it is freed here, so the caller must not touch it afterwards.
void sendBody(uint8_t* body, uint32_t size) {
  i2sSendDataChunk(&i2sClientChannel, static_cast<int32_t>(size), body);
  delete[] body;
}

// Fills the 35 bytes before the data. The length field counts the data alone: with 8 data bytes it
// holds 8 while the whole body has 43.
void putResultHeader(uint8_t* b, uint16_t link, uint32_t hCop, const PDU_RESULT_FIELDS& f,
                     uint32_t txStamp, uint32_t rxStamp) {
  b[0] = 3;
  WIRE_vPutU16(b + 1, link);
  WIRE_vPutU32(b + 3, hCop);
  WIRE_vPutU32(b + 7, f.uniqueResponseId);
  WIRE_vPutU32(b + 11, f.acceptanceId);
  WIRE_vPutU32(b + 15, txStamp);
  WIRE_vPutU32(b + 19, rxStamp);
  b[23] = 0;
  b[24] = f.protocolCount;
  std::memcpy(b + 25, f.protocol, 4);
  b[29] = f.hasExtraByte;
  b[30] = f.extraByte;
  WIRE_vPutU32(b + 31, f.length);
}

// Returns false only when the body cannot be allocated. An empty result is valid and goes out as a
// bare header, without touching the data pointer.
bool sendResult(uint16_t link, uint32_t hCop, const PDU_RESULT_FIELDS& f, uint32_t rxStamp) {
  uint8_t* body = newBody(kResultHeader + f.length);
  if (body == nullptr) return false;
  putResultHeader(body, link, hCop, f, requestTimeStamp(link), rxStamp);
  if (f.length > 0) std::memcpy(body + kResultHeader, f.data, f.length);
  sendBody(body, kResultHeader + f.length);
  return true;
}

// Asks the link's protocol layer to describe the pending result. The fields are reset first, so
// whatever the layer does not fill in keeps its default and not a value from an earlier use.
bool fetchResultFields(PROT_CHANNEL* channel, PDU_RESULT_FIELDS* fields) {
  if (channel->link == nullptr) return false;
  const PDU_LAYER_OPS* ops = PDU_pLayerOps(channel->link->linkType);
  if (ops == nullptr || ops->resultFields == nullptr) return false;
  *fields = PDU_RESULT_FIELDS{};
  return ops->resultFields(channel, fields);
}

int32_t sendError(PROT_CHANNEL* channel, uint16_t link) {
  uint32_t hCop = runningHCop(link);
  LOG_Printf(LOG_ubLogSwitch, "PDU_PutUserMsg_COP SEND_ERROR: %d on fw_channel: %p", channel->error,
             static_cast<void*>(channel));
  LOG_Printf(LOG_ubLogSwitch,
             "%d 0x%02lx PDU_PutUserMsg_COP == SEND_ERROR (%d) for fw_cop=0x%02lx and msg_cop=0x%p",
             link, static_cast<unsigned long>(hCop), channel->error, static_cast<unsigned long>(hCop),
             static_cast<void*>(channel->link));
  // The acknowledgement has to go out before the error is cleared, since it carries the error as
  // its code.
  PDU_PutUserMsg_ACK(link, channel->error, hCop, channel->respTimeStamp);
  channel->error = 0;
  channel->rub_SendMsg = SEND_NONE;
  return 1;
}

int32_t sendMsg(PROT_CHANNEL* channel, uint16_t link) {
  LOG_Printf(LOG_ubLogSwitch, "PDU_PutUserMsg_COP SEND_MSG, deliver result...");
  PDU_RESULT_FIELDS fields{};
  if (!fetchResultFields(channel, &fields)) return 0;
  // A suppressed result is not sent but still counts as delivered, so the code below consumes it.
  // When memory runs out the state is kept and the result stays pending.
  if (!fields.suppress && !sendResult(link, runningHCop(link), fields, channel->respTimeStamp)) {
    return 0;
  }
  // Moves past the delivered bytes: offset 0 with length 8 becomes offset 8 with length 0, so the
  // next result starts behind this one.
  channel->resultOffset += channel->resultLength;
  channel->resultLength = 0;
  channel->rub_SendMsg = SEND_NONE;
  return 1;
}

int32_t sendCopAck(PROT_CHANNEL* channel, uint16_t link) {
  uint32_t hCop = runningHCop(link);
  LOG_Printf(LOG_ubLogSwitch, "%d 0x%02lx SEND_COP_ACK", link, static_cast<unsigned long>(hCop));
  PDU_PutUserMsg_ACK(link, PDU_ACK_OK, hCop, PDU_VALUE_NONE);
  channel->error = 0;
  channel->rub_SendMsg = SEND_NONE;
  return 1;
}

// Read-back of sub-type 4 (ALTL) or 5 (physical layer).
int32_t sendReadback(PROT_CHANNEL* channel, uint16_t link, uint8_t subType) {
  if (link >= PDU_LINK_COUNT) return 0;
  FW_LINK* fw = &PDU_links[link];
  uint32_t n = subType == 4 ? PDU_uwGetAltlParamLength(fw) : PDU_uwGetPlParamLength(fw);
  // The body is 12 header bytes, n parameter bytes and one trailing byte. For n = 20 that makes 33
  // bytes, with the parameters at 12 to 31.
  uint8_t* body = newBody(13 + n);
  if (body == nullptr) return 0;
  // Whatever the copy functions do not write, such as the trailing byte, goes out as zero and not
  // as leftover heap contents.
  std::memset(body, 0, 13 + n);
  body[0] = 5;
  WIRE_vPutU16(body + 1, link);
  WIRE_vPutU32(body + 3, fw->hCop);
  body[7] = subType;
  WIRE_vPutU32(body + 8, n);
  if (subType == 4) {
    copyComParamsALTLFromInternalStructureToUserMsg(body + 12, fw, n, channel);
  } else {
    copyComParamsPLFromInternalStructureToUserMsg(body + 12, fw, n);
  }
  sendBody(body, 13 + n);
  channel->error = 0;
  channel->rub_SendMsg = SEND_NONE;
  return 1;
}

}  // namespace

void PDU_vSetMonitorDataSource(PDU_MONITOR_DATA source) { g_monitorData = source; }

// The message carries the `hCop` passed in, while the log line shows the handle now stored for the
// link; the two can differ, for instance for link-wide acknowledgements.
int32_t PDU_PutUserMsg_ACK(uint16_t link, uint16_t code, uint32_t hCop, uint32_t value) {
  LOG_Printf(LOG_ubLogSwitch, "%d 0x%02lx SEND_ACK (code: %d)", link,
             static_cast<unsigned long>(runningHCop(link)), code);
  uint8_t body[13];
  body[0] = 4;
  WIRE_vPutU16(body + 1, link);
  WIRE_vPutU32(body + 3, hCop);
  WIRE_vPutU32(body + 7, value);
  WIRE_vPutU16(body + 11, code);
  i2sSendDataChunk(&i2sClientChannel, sizeof body, body);
  return 0;
}

int32_t PDU_PutUserMsg_COP(PROT_CHANNEL* channel, uint16_t link) {
  switch (channel->rub_SendMsg) {
    case SEND_NONE:
      return 0;
    case SEND_ERROR:
      return sendError(channel, link);
    case SEND_MSG:
      return sendMsg(channel, link);
    case SEND_COP_ACK:
      return sendCopAck(channel, link);
    case SEND_PARAM_ALTL:
      LOG_Printf(LOG_ubLogSwitch, "Handle %lx on link: %d",
                 static_cast<unsigned long>(runningHCop(link)), link);
      return sendReadback(channel, link, 4);
    case SEND_PARAM_PL:
      return sendReadback(channel, link, 5);
    default:
      std::printf("%d Unknown rub_SendMsg status (=%d) in PDU_PutUserMsg_COP\n", link,
                  channel->rub_SendMsg);
      std::fflush(stdout);
      return 0;
  }
}

// Sends pending monitor records as a result with a transmit stamp of 0 and `value` as the receive
// stamp. The return value is 0 whether or not something was sent, so it tells the caller nothing.
int32_t PDU_PutMonData_COP(PROT_CHANNEL* channel, uint16_t link, uint32_t hCop, uint32_t value) {
  bool state = channel->rub_SendMsg == SEND_MSG || channel->rub_SendMsg == SEND_ERROR;
  if (!state || channel->resultLength == 0 || g_monitorData == nullptr) return 0;
  // The pending state selects the record buffer: SEND_MSG the first, SEND_ERROR the second.
  const uint8_t* records = g_monitorData(channel, channel->rub_SendMsg == SEND_MSG ? 0 : 1);
  if (records == nullptr) return 0;
  PDU_RESULT_FIELDS fields{};
  fields.uniqueResponseId = PDU_HCOP_LINK;
  fields.data = records;
  fields.length = channel->resultLength;
  uint8_t* body = newBody(kResultHeader + fields.length);
  if (body == nullptr) return 0;
  putResultHeader(body, link, hCop, fields, 0, value);
  std::memcpy(body + kResultHeader, records, fields.length);
  sendBody(body, kResultHeader + fields.length);
  // Consumes the records as sendMsg does, but only after they were sent; the early returns above
  // leave them pending.
  channel->resultOffset += channel->resultLength;
  channel->resultLength = 0;
  channel->rub_SendMsg = SEND_NONE;
  return 0;
}

int32_t PDU_PutTP16KW_StartCommMsg_COP(PROT_CHANNEL* channel, uint16_t link, uint32_t length,
                                       uint32_t offset, uint32_t acceptance) {
  if (channel->rub_SendMsg == SEND_NONE) return 0xFD;
  // The layer reads its range from the channel, so the requested range is put there for the one
  // call and the channel's own values come back right after it, also when the call fails.
  uint32_t savedLength = channel->resultLength;
  uint32_t savedOffset = channel->resultOffset;
  channel->resultLength = length;
  channel->resultOffset = offset;
  PDU_RESULT_FIELDS fields{};
  bool have = fetchResultFields(channel, &fields);
  channel->resultLength = savedLength;
  channel->resultOffset = savedOffset;
  // The log line prints six bytes in any case; a shorter result is padded with zeros instead of
  // being read past its end.
  uint8_t first[6] = {};
  for (uint32_t i = 0; have && i < 6 && i < fields.length; ++i) first[i] = fields.data[i];
  LOG_Printf(LOG_ubLogSwitch,
             "PDU_PutTP16KW_StartCommMsg_COP, deliver result... len=%ld %2X %2X %2X %2X %2X %2X",
             static_cast<long>(length), first[0], first[1], first[2], first[3], first[4], first[5]);
  if (!have) return 0;
  // The layer's acceptance id and protocol bytes are replaced by the caller's id and the four
  // bytes of respInfo, and the extra byte is switched off.
  fields.acceptanceId = acceptance;
  fields.protocolCount = 4;
  WIRE_vPutU32(fields.protocol, channel->respInfo);
  fields.hasExtraByte = 0;
  fields.extraByte = 0;
  // rub_SendMsg stays as it was, so the channel's pending message can still be delivered by
  // PDU_PutUserMsg_COP.
  sendResult(link, runningHCop(link), fields, channel->respTimeStamp);
  return 0;
}

int32_t PDU_PutUserMsg_List(uint16_t link, const uint32_t* values, uint32_t count) {
  // 12 header bytes, 4 per value and 2 closing zeros: four values give 30 bytes, a length field of
  // 16 and the zeros at 28 and 29.
  uint32_t size = 14 + 4 * count;
  uint8_t* body = newBody(size);
  if (body == nullptr) return 0;
  body[0] = 5;
  WIRE_vPutU16(body + 1, link);
  WIRE_vPutU32(body + 3, PDU_HCOP_NONE);
  body[7] = 6;
  WIRE_vPutU32(body + 8, 4 * count);
  for (uint32_t i = 0; i < count; ++i) WIRE_vPutU32(body + 12 + 4 * i, values[i]);
  body[12 + 4 * count] = 0;
  body[13 + 4 * count] = 0;
  sendBody(body, size);
  return 0;
}

void PDU_vPutControlAnswer(uint16_t link, uint8_t subCommand, uint32_t value, uint32_t extra) {
  uint8_t body[12];
  body[0] = 7;
  WIRE_vPutU16(body + 1, link);
  body[3] = subCommand;
  WIRE_vPutU32(body + 4, value);
  WIRE_vPutU32(body + 8, extra);
  i2sSendDataChunk(&i2sClientChannel, sizeof body, body);
}
