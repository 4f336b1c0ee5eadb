// The Registers service: the registers of a thread or of one of its stack
// frames, their descriptions, and reading and writing their values singly or
// as lists of byte ranges of several registers. Dispatch thread only.
#pragma once

struct Context;
struct Protocol;
struct RegisterDefinition;
struct VYRBroadcastGroup;

// Told of register changes; both slots may be null.
struct RegistersEventListener {
    void (*register_changed)(Context* ctx, int frame, RegisterDefinition* def, void* client_data);
    void (*register_definitions_changed)(void* client_data);
};

// Registers the commands of "Registers".
void ini_registers_service(Protocol* proto, VYRBroadcastGroup* bcg);

// Appends a listener; listeners are called in registration order.
void add_registers_event_listener(RegistersEventListener* listener, void* client_data);

// Tells the listeners and every client that the register of a register ID
// changed; nothing when the ID names no live context.
void send_event_register_changed(const char* id);
// Tells the listeners and every client that the register definitions changed.
void send_event_register_definitions_changed();
