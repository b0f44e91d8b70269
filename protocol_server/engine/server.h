// The serving side shared by both servers: accepting the one client, the
// client's message callback and the serving loop.
#pragma once

#include <cstdint>

// Accepts the client on the listening channel and sets keep-alive; 0 or the
// failing call's code.
int32_t waitForNewClient(void);

// Runs the engine for the connected client until it disconnects; 0, or the
// engine initialisation's nonzero code.
int32_t serveClient(void);

void clientDataCallback(void* context, uint8_t* body, int32_t length);

// Extra end condition of the serving loop (the Vector build's device loss);
// nullptr for none. When it returns false the loop closes the client.
void serveClientSetRunCheck(bool (*stillRunning)(void));
