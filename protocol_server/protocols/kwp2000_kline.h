// KWP2000 on K-line (links 320 and 321): opens and closes the K-line,
// turns ComPrimitives into ISO 14230 data-link requests and data-link
// events into results for the engine, with the header and ECU address
// checks, the key-byte check after a fast initialisation and the optional
// concatenation of response frames.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol_server/engine/fw_link.h"
#include "protocol_server/protocols/iso14230.h"

constexpr uint32_t KWP2000_RESPONSE_SIZE = 1018;
constexpr uint16_t KWP2000_ERR_KEY_BYTES = 4005;
constexpr uint16_t KWP2000_ERR_COMPARAMS = 4105;
constexpr uint16_t KWP2000_ERR_REQUEST = 4300;
constexpr uint16_t KWP2000_ERR_OTHER_SOURCE = 4405;

struct KWP2000_BLOCK;

struct KWP2000_CONTROLLER {
  uint32_t index;
  char name[24];
  int32_t* lineState;  // controller index while the line is open, else -1
  uint8_t concatState;  // 0 off, 1 waiting, 2 expired
  uint32_t concatDeadline;
  uint32_t concatStart;
  uint8_t keyBytes[2];
  uint8_t clientRequest;
  uint8_t startIndicated;
  std::vector<KWP2000_BLOCK*> channels;  // newest first
  comparam_K88 cp;
  int32_t iso9141Form;
  uint8_t storedType;
  std::vector<uint8_t> storedData;
  const void* owner;  // the link that holds the line
};

struct KWP2000_BLOCK {
  PROT_CHANNEL* ch;
  KWP2000_CONTROLLER* controller;
  uint8_t sequence;
  uint32_t urid;
  uint8_t e, m1, m2, t;
  uint8_t response[KWP2000_RESPONSE_SIZE];
  uint16_t responseLength;
  uint32_t value;
  uint32_t acceptance;
  uint32_t responseUrid;
  uint8_t headerLength;
  uint8_t header[4];
  uint8_t checksum;
  uint32_t resultReady;
  uint16_t error;
};

void KWP2000_vInit();
void KWP2000_vExit();
KWP2000_CONTROLLER* KWP2000_pController(uint32_t index);
KWP2000_BLOCK* KWP2000_pBlock(PROT_CHANNEL* ch);
int32_t KWP2000_Create(PROT_CHANNEL* ch);
void KWP2000_vDestroy(PROT_CHANNEL* ch);
int32_t KWP2000_SetComParams(PROT_CHANNEL* ch, const comparam_K88* set);
void KWP2000_SetURID(const uint8_t* entry, PROT_CHANNEL* ch);
bool KWP2000_initKline(PROT_CHANNEL* ch);
bool KWP2000_deinitKline(PROT_CHANNEL* ch);
bool KWP2000_Request(PROT_CHANNEL* ch, uint8_t type, const uint8_t* data, uint32_t length, uint8_t clientRequest);
bool KWP2000_bResultPending(PROT_CHANNEL* ch);
// The ComPrimitive of the request under way has ended without its answer
// (cancelled): what came for it is dropped, and the answer the ECU may
// still send is taken and dropped before the next request goes out.
void KWP2000_vDropOwner(PROT_CHANNEL* ch);
void KWP2000_DataInd(PROT_CHANNEL* ch, int32_t* length, int32_t* value, uint16_t* error);
void KWP2000_vTask();
// One data-link event as KWP2000_vTask takes it (also for the tests).
void KWP2000_InputCb(KWP2000_CONTROLLER* c);
bool KWP2000_bAddressMatch(uint8_t addressing, const KWP2000_BLOCK* b, uint8_t source, uint8_t target);
