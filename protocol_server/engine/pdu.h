// The engine's link management and dispatcher: start and end of the
// engine, link reset, the handling of every client message, link open and
// close with resource reservation, and the channels of a link.
#pragma once

#include <cstdint>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/engine/user_msg.h"

// Engine start: 0, or the controller layer's nonzero initialisation code.
int32_t PDU_vInit(void);
void PDU_vExit(void);
// For harnesses that run many sessions on one engine: link n's record as
// PDU_vInit builds it (the link is closed first when open), and the
// protocol layers shut down and started again. Call the second after the
// first for every link that was used.
void PDU_vResetLinkRecord(int32_t linkNumber);
void PDU_vRestartLayers(void);

void PDU_vInitLink(int32_t linkNumber);
void PDU_vDeinitLink(int32_t linkNumber, uint8_t closeFlag);

// The dispatcher; takes over the message's reference.
void PDU_vVciTaskIndication(USER_MSG* msg);

void PDU_vOpenLink(FW_LINK* link, const USER_MSG* msg);
void PDU_vCloseLink(FW_LINK* link);
void PDU_vHandleVciControl(uint16_t linkNumber, const USER_MSG* msg);

bool PDU_lockResource(FW_LINK* link, const USER_MSG* msg);
void PDU_unlockResource(int32_t linkNumber);

bool PDU_vOpen(int32_t linkNumber);
bool PDU_vClose(int32_t linkNumber, uint8_t closeFlag);

// Hands the link's ComParam sets to its channels; 0 or 350.
uint16_t PDU_SetComParams(int32_t linkNumber);
bool PDU_SetURID_TABLE(int32_t linkNumber, uint32_t count, uint32_t totalLength,
                       const uint8_t* entries);
void PDU_vLoadURIDTable(uint32_t count, const uint8_t* entries, int32_t linkNumber);

PROT_CHANNEL* createChannel(int32_t linkNumber);
void initChannel(PROT_CHANNEL* channel);
void destroyChannel(void** channel);  // free function of a link's `channels`

// Destroys every channel of the link but the default one.
void PDU_vDestroyExtraChannels(FW_LINK* link);

// Largest client message body the reader accepts (bytes).
constexpr uint32_t PDU_MAX_MESSAGE_LENGTH = 1u << 20;
