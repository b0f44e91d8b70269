// Every server message but the control answer: acknowledgements (type 4),
// results (type 3), ComParam read-backs and value lists (type 5). All go to
// the client channel, framed, and are flushed at once.
#pragma once

#include <cstdint>

#include "protocol_server/engine/ack_codes.h"
#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/layer_ops.h"

// Acknowledgement; always 0.
int32_t PDU_PutUserMsg_ACK(uint16_t link, uint16_t code, uint32_t hCop, uint32_t value);

// Sends what the channel's rub_SendMsg announces: 1 when something was sent
// and the channel is back at SEND_NONE, 0 when there was nothing to send.
int32_t PDU_PutUserMsg_COP(PROT_CHANNEL* channel, uint16_t link);

// Monitor data (state 3 or 4 with a nonzero length); 0.
int32_t PDU_PutMonData_COP(PROT_CHANNEL* channel, uint16_t link, uint32_t hCop, uint32_t value);

// The start-communication result of a KW1281-on-TP1.6 link; 0xFD when the
// channel has nothing to send.
int32_t PDU_PutTP16KW_StartCommMsg_COP(PROT_CHANNEL* channel, uint16_t link, uint32_t length,
                                       uint32_t offset, uint32_t acceptance);

// Value list (type 5, sub-type 6).
int32_t PDU_PutUserMsg_List(uint16_t link, const uint32_t* values, uint32_t count);

// Control answer (type 7); flushed at once.
void PDU_vPutControlAnswer(uint16_t link, uint8_t subCommand, uint32_t value, uint32_t extra);

// Monitor records: the bytes of record buffer `which` (0 first, 1 second)
// at the channel's result offset, installed by the bus monitor.
using PDU_MONITOR_DATA = const uint8_t* (*)(PROT_CHANNEL* channel, int which);
void PDU_vSetMonitorDataSource(PDU_MONITOR_DATA source);

