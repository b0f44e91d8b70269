// One engine step: the controller task, tester present, the K-line tasks
// and the work of every open link.
#pragma once

void PDU_vTask(void);

struct FW_LINK;

// Readies the link for the next cycle of its ComPrimitive.
void prepareLink(FW_LINK* link, bool allChannels);

// Resets the layer of one protocol channel (the layer's reset operation).
struct PROT_CHANNEL;
void PDU_vResetChannelLayer(PROT_CHANNEL* channel);

// The request copy of the link (a heap copy of a USER_MSG with its data).
void PDU_vFreeRequestCopy(FW_LINK* link);

// Starts the link's P3 timer when the link is opened.
void PDU_vInitP3Timer(FW_LINK* link);
