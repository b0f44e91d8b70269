// The CAN controller layer's entries of the engine's controller operation
// table and of the physical-layer ComParam operations, shared by both
// servers; each server's install adds what its device half has beyond CAN.
#pragma once

struct PDU_CONTROLLER_OPS;
struct CP_PHYS_OPS;

void can_vFillControllerOps(PDU_CONTROLLER_OPS* ops);
void can_vFillPhysOps(CP_PHYS_OPS* ops);
